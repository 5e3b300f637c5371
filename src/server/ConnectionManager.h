#pragma once

#include "DnsSdAdvertiser.h"
#include "WebSocketServer.h"
#include "relay/RelayConfiguration.h"
#include "shared/AgentMessages.h"
#include "shared/CertificateUtilities.h"
#include "shared/PairingHandler.h"
#include "shared/TovanConstants.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tovan {

class RelayClient;
class TrustStore;

// The server's identity, ready for the listener.
struct LoadedServerIdentity {
    TlsIdentity identity;
    QByteArray certificateDER;
};

struct ConnectionManagerOptions {
    quint16 port = TovanConstants::defaultPort;
    // For every server it makes.
    WebSocketServerOptions server;
    // An empty issuance key: no relay.
    RelayConfiguration relay;
    // Adds the routes of everything a phone may use to each server made, before it starts.
    std::function<void(WebSocketServer& server)> attachServices;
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
    // A started server, or why it could not start.
    using ServerResult = Result<std::unique_ptr<WebSocketServer>>;
    using ServerReady = std::function<void(ServerResult server)>;
    using ServerFactory
        = std::function<void(const LoadedServerIdentity& identity, PairingHandler* handler, ServerReady ready)>;
    using TrackEvent = std::function<void(const QString& event)>;

    ConnectionManager(std::shared_ptr<TrustStore> store, DnsSdAdvertiser* advertiser, Options options = {},
                      ServerFactory factory = {}, TrackEvent trackEvent = {}, QObject* parent = nullptr);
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
    // Absent when the relay is not configured.
    RelayClient* relayClient() const { return m_relayClient; }
    DnsSdAdvertiser* advertiser() const { return m_advertiser; }

    // Sends "agent_models" to every paired phone of the running server; nothing without one.
    void broadcastAgentModels(const AgentModelsResponse& models);

    // Loads the stored identity, creating and storing one only when none was ever stored.
    // A stored identity that cannot be read or used fails: it is never replaced, since a
    // new one would unpair every phone without a word. Reads a file: run it off the main thread.
    static Result<LoadedServerIdentity> loadIdentity(TrustStore& store);

Q_SIGNALS:
    void statusChanged(tovan::ConnectionManager::Status status);
    void portChanged();
    void connectedCountChanged(int count);
    void errorMessageChanged();
    void isRelayRegisteredChanged(bool registered);

private:
    ServerFactory defaultFactory();
    void onIdentityLoaded(quint64 generation, const Result<LoadedServerIdentity>& identity);
    void onServerReady(quint64 generation, bool restarting, ServerResult started);
    void serverUp(std::unique_ptr<WebSocketServer> server, bool restarting);
    void startRelayRegistration();
    void issueMissingRelayTokens(quint64 generation, QStringList deviceIDs);
    void setRelayRegistered(bool registered);
    void tearDown();

    void setStatus(Status status);
    void setPort(std::optional<int> port);
    void setConnectedCount(int count);
    void setErrorMessage(std::optional<QString> message);
    void fail(const char* logFormat, const QString& description);

    const std::shared_ptr<TrustStore> m_store;
    QPointer<DnsSdAdvertiser> m_advertiser;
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

    std::unique_ptr<WebSocketServer> m_server;
    std::optional<LoadedServerIdentity> m_identity;
    quint64 m_lifecycleGeneration = 0;
    QMetaObject::Connection m_listenerObservation;
    QMetaObject::Connection m_connectionObservation;
    RelayClient* m_relayClient = nullptr;
    QMetaObject::Connection m_relayObservation;
    QMetaObject::Connection m_bridgeObservation;
};

} // namespace tovan
