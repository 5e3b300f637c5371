#pragma once

#include "platform/Settings.h"
#include "shared/PairingCode.h"
#include "shared/PairingHandler.h"

#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tovan {

class CertificateStore;
class DefaultPairingStore;

struct PairingManagerOptions {
    // How often, and how long, a device list read from a locked store is retried.
    std::chrono::milliseconds keychainRetryInterval { 1000 };
    int keychainRetryAttempts = 120;
    // Wrong codes after which the code on display is retired.
    int maxWrongCodes = 5;
};

// Owns the pairing code on display and its QR image, checks codes for the server,
// records completed pairings and publishes the list of paired devices. Main thread.
class PairingManager : public PairingHandler {
    Q_OBJECT
    // Empty while no code is on display.
    Q_PROPERTY(QString currentCode READ currentCodeDigits NOTIFY currentCodeChanged)
    Q_PROPERTY(QImage qrImage READ qrImage NOTIFY qrImageChanged)
    Q_PROPERTY(bool isPairing READ isPairing NOTIFY isPairingChanged)
    Q_PROPERTY(bool justPaired READ justPaired NOTIFY justPairedChanged)
    Q_PROPERTY(QUuid pairingChangeToken READ pairingChangeToken NOTIFY pairingChangeTokenChanged)
    Q_PROPERTY(QStringList pairedDeviceIDs READ pairedDeviceIDs NOTIFY pairedDeviceIDsChanged)
    Q_PROPERTY(bool isDeviceListLoaded READ isDeviceListLoaded NOTIFY isDeviceListLoadedChanged)
    // Too many wrong codes were tried against the code on display: it was cleared and a new
    // one must be generated before any phone can pair.
    Q_PROPERTY(bool codeRetired READ codeRetired NOTIFY codeRetiredChanged)

public:
    using Options = PairingManagerOptions;
    using TrackEvent = std::function<void(const QString& event)>;

    PairingManager(std::shared_ptr<DefaultPairingStore> pairingStore,
                   std::shared_ptr<CertificateStore> certificateStore, const Settings& settings, QString host, int port,
                   TrackEvent trackEvent = {}, Options options = {}, QObject* parent = nullptr);
    ~PairingManager() override;

    std::optional<PairingCode> currentCode() const { return m_currentCode; }
    QString currentCodeDigits() const { return m_currentCode ? m_currentCode->digits() : QString(); }
    QImage qrImage() const { return m_qrImage; }
    bool isPairing() const { return m_isPairing; }
    bool justPaired() const { return m_justPaired; }
    QUuid pairingChangeToken() const { return m_pairingChangeToken; }
    QStringList pairedDeviceIDs() const { return m_pairedDeviceIDs; }
    bool isDeviceListLoaded() const { return m_isDeviceListLoaded; }
    bool codeRetired() const { return m_codeRetired; }
    QString host() const { return m_host; }
    int port() const { return m_port; }

    // "tovan://pair?code=…&host=…&port=…" for the code on display; empty without one.
    QString pairingLink() const;

    void generateCode();
    void clearCode();
    void resetAfterPairing();
    void updateEndpoint(const QString& host, int port);
    void notifyPairingsChanged();
    void loadPairedDevices();
    // Whether `code` matches the code on display, without counting as a guess.
    bool verify(const QString& code) const;

    // PairingHandler
    bool verifyPairingCode(const QString& code) override;
    void onPairingComplete(const QString& clientDeviceID, const QByteArray& clientCertificateDER) override;
    void onPairingCompleteAsync(const QString& clientDeviceID, const QByteArray& clientCertificateDER,
                                std::function<void(std::optional<PairingCompletion>)> done) override;
    void issueRelayToken(const QString& clientDeviceID, std::function<void(std::optional<QString>)> done) override;

signals:
    void currentCodeChanged();
    void qrImageChanged();
    void isPairingChanged();
    void justPairedChanged();
    void pairingChangeTokenChanged();
    void pairedDeviceIDsChanged();
    void isDeviceListLoadedChanged();
    void codeRetiredChanged();
    // A phone completed pairing (after the device list was reloaded).
    void paired(const QString& clientDeviceID);

private:
    void makeQrImage();
    void renewPairingChangeToken();
    void setPairedDeviceIDs(const QStringList& ids, bool loaded);
    void setCodeRetired(bool retired);
    void startKeychainRetry();
    void track(const char* event);

    const std::shared_ptr<DefaultPairingStore> m_pairingStore;
    const std::shared_ptr<CertificateStore> m_certificateStore;
    const Settings m_settings;
    const TrackEvent m_trackEvent;
    const Options m_options;

    std::optional<PairingCode> m_currentCode;
    QImage m_qrImage;
    bool m_isPairing = false;
    bool m_justPaired = false;
    QUuid m_pairingChangeToken = QUuid::createUuid();
    QStringList m_pairedDeviceIDs;
    bool m_isDeviceListLoaded = false;
    bool m_codeRetired = false;
    int m_wrongCodes = 0;
    QString m_host;
    int m_port;
    quint64 m_qrGenerationID = 0;

    // Retry of the device list while the store is locked; stays set once finished, so a
    // later locked load starts no new one until an accessible load clears it.
    QPointer<QTimer> m_keychainRetry;
    int m_keychainRetryAttemptsLeft = 0;
};

} // namespace tovan
