#pragma once

#include "WebSocketServer.h"
#include "shared/CertificateUtilities.h"
#include "shared/PairingHandler.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tovan {

class BonjourAdvertiser;
class CertificateStore;
class DefaultPairingStore;
class HealthState;

// The server's identity, ready for the listener.
struct LoadedServerIdentity {
    TlsIdentity identity;
    QByteArray certificateDER;
};

struct ConnectionManagerOptions {
    quint16 port = 8765;
    // While the store is locked at start, it is tested this often, this many times.
    std::chrono::milliseconds keychainWaitInterval { 1000 };
    int keychainWaitAttempts = 60;
    // Delay before a failed advertisement is tried again.
    std::chrono::milliseconds bonjourRetryDelay { 5000 };
    // Empty: no relay.
    QString relayIssuanceApiKey;
};

// Runs the host's server as a whole: loads or creates the identity, builds and starts the
// listener, advertises it, mirrors its state for the interface, restarts it when the
// listener dies and retries a failed advertisement. Main thread.
class ConnectionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    // 0 while not advertising.
    Q_PROPERTY(int port READ portNumber NOTIFY portChanged)
    Q_PROPERTY(int connectedCount READ connectedCount NOTIFY connectedCountChanged)
    // Empty when there is none.
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isRelayRegistered READ isRelayRegistered NOTIFY isRelayRegisteredChanged)

public:
    enum class Status { idle, starting, advertising, error };
    Q_ENUM(Status)

    using Options = ConnectionManagerOptions;
    // Hands back a started server, or the error text of the failed start.
    using ServerReady = std::function<void(std::unique_ptr<WebSocketServer> server, QString error)>;
    using ServerFactory = std::function<void(const LoadedServerIdentity& identity, PairingHandler* handler,
                                             HealthState* health, ServerReady ready)>;
    using TrackEvent = std::function<void(const QString& event)>;

    ConnectionManager(std::shared_ptr<CertificateStore> certificateStore,
                      std::shared_ptr<DefaultPairingStore> pairingStore, BonjourAdvertiser* advertiser,
                      HealthState* healthState, Options options = {}, ServerFactory factory = {},
                      TrackEvent trackEvent = {}, QObject* parent = nullptr);
    ~ConnectionManager() override;

    void setPairingHandler(PairingHandler* handler);

    void start();
    void restart();
    void stop();

    Status status() const { return m_status; }
    std::optional<int> port() const { return m_port; }
    int portNumber() const { return m_port.value_or(0); }
    int connectedCount() const { return m_connectedCount; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    bool isRelayRegistered() const { return m_isRelayRegistered; }
    WebSocketServer* server() const { return m_server.get(); }
    // Terminal sessions live here, not in a server, so they survive restarts.
    PTYManager& ptyManager() { return *m_ptyManager; }

    // Loads the stored identity, creating and storing one only when none exists and the
    // store can be read. Blocks (it waits for a locked store): run it off the main thread.
    static std::optional<LoadedServerIdentity> loadIdentity(CertificateStore& store,
                                                            std::chrono::milliseconds waitInterval, int waitAttempts,
                                                            QString* error);

signals:
    void statusChanged(tovan::ConnectionManager::Status status);
    void portChanged();
    void connectedCountChanged(int count);
    void errorMessageChanged();
    void isRelayRegisteredChanged(bool registered);

private:
    ServerFactory defaultFactory();
    void onIdentityLoaded(quint64 generation, std::optional<LoadedServerIdentity> identity, const QString& error);
    void onServerReady(quint64 generation, bool restarting, std::unique_ptr<WebSocketServer> server,
                       const QString& error);
    void serverUp(std::unique_ptr<WebSocketServer> server, bool restarting);
    void onPublishFailure(const QString& description);
    void startRelayRegistration();
    void tearDown();

    void setStatus(Status status);
    void setPort(std::optional<int> port);
    void setConnectedCount(int count);
    void setErrorMessage(std::optional<QString> message);
    void fail(const char* logFormat, const QString& description);

    const std::shared_ptr<CertificateStore> m_certificateStore;
    const std::shared_ptr<DefaultPairingStore> m_pairingStore;
    QPointer<BonjourAdvertiser> m_advertiser;
    QPointer<HealthState> m_healthState;
    const Options m_options;
    ServerFactory m_factory;
    const TrackEvent m_trackEvent;
    quint16 m_listenPort;
    QPointer<PairingHandler> m_pairingHandler;

    Status m_status = Status::idle;
    std::optional<int> m_port;
    int m_connectedCount = 0;
    std::optional<QString> m_errorMessage;
    bool m_isRelayRegistered = false;

    PTYManager* m_ptyManager;
    std::unique_ptr<WebSocketServer> m_server;
    std::optional<LoadedServerIdentity> m_identity;
    quint64 m_lifecycleGeneration = 0;
    QTimer m_bonjourRetry;
    int m_bonjourRetryPort = 0;
    QMetaObject::Connection m_listenerObservation;
    QMetaObject::Connection m_connectionObservation;
};

} // namespace tovan
