#pragma once

#include "shared/PairingCode.h"
#include "shared/PairingHandler.h"
#include "shared/Result.h"

#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tovan {

class RelayClient;
class TrustStore;

struct PairingManagerOptions {
    // Wrong codes after which the code on display is replaced by a new one. Each wrong code
    // rules out one of a million: guessing finds a code with a chance of at most 500 in a
    // million, and the server checks few enough codes a second (PairingCheckQueue) that a
    // code stays on display for minutes even while many addresses guess.
    int wrongCodesPerCode = 500;
};

// Owns the pairing code on display and its QR image, checks codes for the server, takes
// note of completed pairings (the server has stored them) and publishes the list of
// paired devices. Main thread.
class PairingManager : public PairingHandler {
    Q_OBJECT
    // Empty while no code is on display.
    Q_PROPERTY(QString currentCode READ currentCodeDigits NOTIFY currentCodeChanged)
    Q_PROPERTY(QImage qrImage READ qrImage NOTIFY qrImageChanged)
    Q_PROPERTY(bool isPairing READ isPairing NOTIFY isPairingChanged)
    Q_PROPERTY(bool justPaired READ justPaired NOTIFY justPairedChanged)
    Q_PROPERTY(QStringList pairedDeviceIDs READ pairedDeviceIDs NOTIFY pairedDeviceIDsChanged)
    Q_PROPERTY(bool isDeviceListLoaded READ isDeviceListLoaded NOTIFY isDeviceListLoadedChanged)
    // Where wrong codes came from since the user generated the code ("the relay" for phones
    // that came through it), so that the user sees that someone is guessing.
    Q_PROPERTY(QStringList guessingAddresses READ guessingAddresses NOTIFY guessingAddressesChanged)
    // Why the last pairing could not be completed (the host could not store it); empty
    // otherwise, and again once a new code is generated.
    Q_PROPERTY(QString pairingFailure READ pairingFailure NOTIFY pairingFailureChanged)

public:
    using Options = PairingManagerOptions;
    using TrackEvent = std::function<void(const QString& event)>;

    PairingManager(std::shared_ptr<TrustStore> store, QString host, int port, TrackEvent trackEvent = {},
                   Options options = {}, QObject* parent = nullptr);
    ~PairingManager() override;

    std::optional<PairingCode> currentCode() const { return m_currentCode; }
    QString currentCodeDigits() const { return m_currentCode ? m_currentCode->digits() : QString(); }
    QImage qrImage() const { return m_qrImage; }
    bool isPairing() const { return m_isPairing; }
    bool justPaired() const { return m_justPaired; }
    QStringList pairedDeviceIDs() const { return m_pairedDeviceIDs; }
    bool isDeviceListLoaded() const { return m_isDeviceListLoaded; }
    QStringList guessingAddresses() const { return m_wrongCodeSources; }
    QString pairingFailure() const { return m_pairingFailure; }
    QString host() const { return m_host; }
    int port() const { return m_port; }

    // "tovan://pair?code=…&host=…&port=…" for the code on display; empty without one.
    QString pairingLink() const;

    void generateCode();
    void clearCode();
    void resetAfterPairing();
    void updateEndpoint(const QString& host, int port);
    // Relay tokens are issued through this client (held weakly); without one none are.
    void setRelayClient(RelayClient* client);
    void notifyPairingsChanged();
    // Reads the list from the store; a failed read keeps the list shown.
    void loadPairedDevices();
    // Forgets the device and its relay credentials. Phones already connected stay so until
    // the caller restarts the server.
    Result<void> unpair(const QString& clientDeviceID);
    // Whether `code` matches the code on display, without counting as a guess.
    bool verify(const QString& code) const;

    // PairingHandler. The server stores the pairing before it calls these.
    bool verifyPairingCode(const QString& code) override;
    bool verifyPairingCodeFrom(const QString& code, const QHostAddress& peer) override;
    // Ends the pairing: the code is cleared and the cause published.
    void onPairingFailed(const QString& clientDeviceID, const QString& cause) override;
    bool isOfferingCode() const override { return m_isPairing; }
    void onPairingComplete(const QString& clientDeviceID, const QByteArray& clientCertificateDER,
                           std::function<void(PairingCompletion)> done) override;
    // Asks the relay for a token under a fresh pair identifier, stores both with the
    // device and registers the token. A device whose token is being issued already joins
    // that issuance, so it never ends up with two.
    void issueRelayToken(const QString& clientDeviceID, std::function<void(std::optional<QString>)> done) override;

Q_SIGNALS:
    void currentCodeChanged();
    void qrImageChanged();
    void isPairingChanged();
    void justPairedChanged();
    void pairedDeviceIDsChanged();
    void isDeviceListLoadedChanged();
    void guessingAddressesChanged();
    void pairingFailureChanged();
    // A phone completed pairing (after the device list was reloaded).
    void paired(const QString& clientDeviceID);

private:
    void makeQrImage();
    // A new code on display, in place of one that many wrong codes were tried against.
    void rotateCode();
    void setPairedDeviceIDs(const QStringList& ids, bool loaded);
    void setPairingFailure(const QString& cause);
    void track(const char* event);
    void onRelayTokenIssued(const QString& clientDeviceID, const QString& pairID, std::optional<QString> token);

    const std::shared_ptr<TrustStore> m_store;
    const TrackEvent m_trackEvent;
    const Options m_options;

    std::optional<PairingCode> m_currentCode;
    QImage m_qrImage;
    bool m_isPairing = false;
    bool m_justPaired = false;
    QStringList m_pairedDeviceIDs;
    bool m_isDeviceListLoaded = false;
    int m_wrongCodes = 0;
    // Where the wrong codes since the user generated the code came from, each once, in order.
    QStringList m_wrongCodeSources;
    QString m_pairingFailure;
    QString m_host;
    int m_port;
    quint64 m_qrGenerationID = 0;
    QPointer<RelayClient> m_relayClient;
    // Devices whose relay token is being issued, with everyone waiting for it.
    std::map<QString, std::vector<std::function<void(std::optional<QString>)>>> m_pendingRelayTokens;
};

} // namespace tovan
