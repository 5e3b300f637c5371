#include "ConnectionManager.h"

#include "DnsSdAdvertiser.h"
#include "pairing/TrustStore.h"
#include "relay/RelayClient.h"

#include "shared/BackgroundTask.h"
#include "shared/LogRedaction.h"

#include <QLoggingCategory>

#include <openssl/crypto.h>

Q_LOGGING_CATEGORY(lcConnection, "Connection")

namespace tovan {

namespace {

// The server is torn down from inside its own signals at times; delete it later.
void dispose(std::unique_ptr<WebSocketServer> server)
{
    if (!server)
        return;
    server->stop();
    server.release()->deleteLater();
}

} // namespace

ConnectionManager::ConnectionManager(std::shared_ptr<TrustStore> store, DnsSdAdvertiser* advertiser, Options options,
                                     ServerFactory factory, TrackEvent trackEvent, QObject* parent)
    : QObject(parent)
    , m_store(std::move(store))
    , m_advertiser(advertiser)
    , m_options(std::move(options))
    , m_factory(factory ? std::move(factory) : defaultFactory())
    , m_trackEvent(std::move(trackEvent))
    , m_listenPort(m_options.port)
{
    if (m_options.relay.issuanceApiKey.isEmpty()) {
        qCInfo(lcConnection,
               "Relay issuance API key is empty — relay registration disabled. Set "
               "TOVAN_RELAY_ISSUANCE_API_KEY to use the relay.");
    } else if (auto client = RelayClient::create(m_options.relay, this); !client) {
        qCWarning(lcConnection, "Relay disabled: %s", qUtf8Printable(client.error()));
    } else {
        qCInfo(lcConnection, "Relay issuance API key loaded (%s)",
               qUtf8Printable(redactedForLog(m_options.relay.issuanceApiKey)));
        m_relayClient = *client;
    }
}

ConnectionManager::~ConnectionManager()
{
    // Stopping the server below must not look like a listener that died.
    ++m_lifecycleGeneration;
    disconnect(m_listenerObservation);
    disconnect(m_connectionObservation);
    disconnect(m_relayObservation);
    disconnect(m_bridgeObservation);
    dispose(std::move(m_server));
}

void ConnectionManager::setPairingHandler(PairingHandler* handler)
{
    m_pairingHandler = handler;
}

ConnectionManager::ServerFactory ConnectionManager::defaultFactory()
{
    return [this](const LoadedServerIdentity& identity, PairingHandler* handler, ServerReady ready) {
        WebSocketServer::Collaborators collaborators;
        collaborators.pairingHandler = handler;
        collaborators.pairingStore = m_store;
        auto server = std::make_unique<WebSocketServer>(identity.identity, identity.certificateDER, collaborators,
                                                        m_options.server);
        if (m_options.attachServices)
            m_options.attachServices(*server);
        if (auto started = server->start(m_listenPort); !started)
            ready(Error { started.error() });
        else
            ready(std::move(server));
    };
}

void ConnectionManager::broadcastAgentModels(const AgentModelsResponse& models)
{
    if (m_server)
        m_server->broadcastToPairedTransports(MessageChannel::agent, AgentType::models, models);
}

void ConnectionManager::start()
{
    if (m_status != Status::idle && m_status != Status::error)
        return;
    qCInfo(lcConnection, "Starting TovanServer…");
    setStatus(Status::starting);
    setErrorMessage(std::nullopt);
    const quint64 generation = ++m_lifecycleGeneration;

    runInBackground(
        this,
        [store = m_store] {
            auto identity = loadIdentity(*store);
            // Pool threads live on; free what OpenSSL keeps per thread now.
            OPENSSL_thread_stop();
            return identity;
        },
        [this, generation](const Result<LoadedServerIdentity>& identity) { onIdentityLoaded(generation, identity); });
}

Result<LoadedServerIdentity> ConnectionManager::loadIdentity(TrustStore& store)
{
    auto stored = store.serverIdentity();
    if (!stored)
        return Error { QStringLiteral("Cannot read the server identity: ") + stored.error() };
    if (stored->has_value()) {
        qCDebug(lcConnection, "Using the stored TLS certificate");
    } else {
        qCInfo(lcConnection, "Generating new TLS certificate");
        auto generated = CertificateUtilities::generateServerCertificate(QStringLiteral("Tovan Server"));
        if (!generated)
            return Error { generated.error() };
        const StoredServerIdentity identity { generated->certificateDER, generated->privateKeyPEM };
        if (auto saved = store.storeServerIdentity(identity); !saved)
            return Error { QStringLiteral("Cannot store the new server identity: ") + saved.error() };
        *stored = identity;
    }
    const StoredServerIdentity& identity = **stored;
    auto tls = CertificateUtilities::createTlsIdentity(identity.certificateDER, identity.privateKeyPEM);
    if (!tls)
        return Error { QStringLiteral("The server identity in %1 cannot be used (%2). Move the file away and start the "
                                      "host again; phones will have to pair again.")
                           .arg(store.path(), tls.error()) };
    return LoadedServerIdentity { std::move(*tls), identity.certificateDER };
}

void ConnectionManager::onIdentityLoaded(quint64 generation, const Result<LoadedServerIdentity>& identity)
{
    if (!identity) {
        if (generation == m_lifecycleGeneration)
            fail("Server start failed: %s", identity.error());
        return;
    }
    if (generation != m_lifecycleGeneration) {
        qCInfo(lcConnection, "start() cancelled before identity loaded — discarding");
        return;
    }
    m_identity = *identity;
    m_factory(*identity, m_pairingHandler,
              [guard = QPointer<ConnectionManager>(this), generation](ServerResult server) {
                  if (guard)
                      guard->onServerReady(generation, false, std::move(server));
                  else if (server)
                      dispose(std::move(*server));
              });
}

void ConnectionManager::onServerReady(quint64 generation, bool restarting, ServerResult started)
{
    if (!started) {
        if (generation == m_lifecycleGeneration)
            fail(restarting ? "Server restart failed: %s" : "Server start failed: %s", started.error());
        return;
    }
    std::unique_ptr<WebSocketServer> server = std::move(*started);
    if (generation != m_lifecycleGeneration) {
        if (restarting)
            qCInfo(lcConnection, "restart() cancelled after factory — tearing down ephemeral server");
        else
            qCInfo(lcConnection, "start() cancelled after factory — tearing down ephemeral server");
        dispose(std::move(server));
        return;
    }
    serverUp(std::move(server), restarting);
}

void ConnectionManager::serverUp(std::unique_ptr<WebSocketServer> server, bool restarting)
{
    m_server = std::move(server);
    m_connectionObservation
        = connect(m_server.get(), &WebSocketServer::connectedCountChanged, this, &ConnectionManager::setConnectedCount);
    setConnectedCount(m_server->connectedCount());

    const auto port = m_server->port();
    if (!port) {
        const QString message = restarting ? QStringLiteral("Server restarted but port is nil")
                                           : QStringLiteral("Server started but port is nil");
        setErrorMessage(message);
        setStatus(Status::error);
        qCCritical(lcConnection, "%s", qUtf8Printable(message));
        return;
    }

    if (m_advertiser)
        m_advertiser->start(*port);
    setPort(*port);
    setStatus(Status::advertising);
    if (restarting) {
        qCInfo(lcConnection, "TovanServer restarted on port %ld", long(*port));
    } else {
        qCInfo(lcConnection, "TovanServer listening on port %ld", long(*port));
        if (m_trackEvent)
            m_trackEvent(QStringLiteral("server_started"));
    }

    m_listenerObservation = connect(m_server.get(), &WebSocketServer::isListeningChanged, this, [this](bool listening) {
        if (listening || m_status != Status::advertising)
            return;
        qCWarning(lcConnection, "TLS listener stopped unexpectedly — restarting");
        restart();
    });
    startRelayRegistration();
}

void ConnectionManager::restart()
{
    if (m_status == Status::starting)
        return;
    qCInfo(lcConnection, "Restarting TovanServer (preserving identity)…");
    const auto identity = m_identity;
    const quint64 generation = ++m_lifecycleGeneration;
    // The new listener takes the port the old one had, so phones find it where it was.
    if (m_port)
        m_listenPort = quint16(*m_port);
    tearDown();
    setConnectedCount(0);
    setErrorMessage(std::nullopt);

    if (!identity) {
        setStatus(Status::idle);
        start();
        return;
    }
    setStatus(Status::starting);
    m_factory(*identity, m_pairingHandler,
              [guard = QPointer<ConnectionManager>(this), generation](ServerResult server) {
                  if (guard)
                      guard->onServerReady(generation, true, std::move(server));
                  else if (server)
                      dispose(std::move(*server));
              });
}

void ConnectionManager::stop()
{
    const bool wasRunning = m_status != Status::idle;
    ++m_lifecycleGeneration;
    tearDown();
    m_identity.reset();
    m_listenPort = m_options.port;
    setStatus(Status::idle);
    setPort(std::nullopt);
    setConnectedCount(0);
    setErrorMessage(std::nullopt);
    if (wasRunning && m_trackEvent)
        m_trackEvent(QStringLiteral("server_stopped"));
}

void ConnectionManager::tearDown()
{
    disconnect(m_listenerObservation);
    disconnect(m_connectionObservation);
    disconnect(m_relayObservation);
    setRelayRegistered(false);
    if (m_advertiser)
        m_advertiser->stop();
    if (m_relayClient) {
        m_relayClient->stopRegistration();
        m_relayClient->setOnBridgeMessage({});
    }
    disconnect(m_bridgeObservation);
    dispose(std::move(m_server));
}

void ConnectionManager::startRelayRegistration()
{
    if (!m_relayClient) {
        // The missing relay configuration was reported once, at construction.
        qCDebug(lcConnection, "Relay client is nil — relay registration skipped");
        return;
    }
    if (!m_server) {
        qCWarning(lcConnection, "WebSocket server not available for relay registration");
        return;
    }
    // Bridged messages take the same way in as a direct connection's, gate included.
    m_relayClient->setOnBridgeMessage(
        [server = QPointer<WebSocketServer>(m_server.get())](const QByteArray& bytes, const TransportPtr& transport) {
            if (server)
                server->handleMessage(bytes, transport);
        });
    disconnect(m_bridgeObservation);
    m_bridgeObservation
        = connect(m_relayClient, &RelayClient::bridgeClosed, m_server.get(),
                  [server = m_server.get()](quint64 connectionId) { server->transportClosed(connectionId); });
    disconnect(m_relayObservation);
    m_relayObservation
        = connect(m_relayClient, &RelayClient::isRegisteredChanged, this, &ConnectionManager::setRelayRegistered);
    setRelayRegistered(m_relayClient->isRegistered());

    const quint64 generation = m_lifecycleGeneration;
    runInBackground(
        this, [store = m_store] { return store->pairedDevices(); },
        [this, generation](const Result<std::vector<PairedDevice>>& devices) {
            if (generation != m_lifecycleGeneration || !m_relayClient)
                return;
            if (!devices) {
                qCWarning(lcConnection, "Relay registration skipped: paired devices cannot be read: %s",
                          qUtf8Printable(devices.error()));
                return;
            }
            QStringList tokens;
            QStringList missing;
            for (const PairedDevice& device : *devices) {
                if (device.relayToken && !device.relayToken->isEmpty())
                    tokens.append(*device.relayToken);
                else
                    missing.append(device.deviceID);
            }
            qCInfo(lcConnection, "Relay registration: %ld paired device(s), %ld relay token(s)", long(devices->size()),
                   long(tokens.size()));
            m_relayClient->startRegistration(tokens);
            if (!missing.isEmpty()) {
                qCInfo(lcConnection, "Issuing relay tokens for %ld paired device(s) missing tokens",
                       long(missing.size()));
                issueMissingRelayTokens(generation, missing);
            }
        });
}

void ConnectionManager::issueMissingRelayTokens(quint64 generation, QStringList deviceIDs)
{
    if (deviceIDs.isEmpty() || generation != m_lifecycleGeneration)
        return;
    const QString deviceID = deviceIDs.takeFirst();
    const auto issued = [guard = QPointer<ConnectionManager>(this), generation, deviceID,
                         rest = std::move(deviceIDs)](std::optional<QString> token) {
        if (!guard)
            return;
        if (token)
            qCInfo(lcConnection, "Relay token issued for device %s", qUtf8Printable(redactedForLog(deviceID)));
        else
            qCWarning(lcConnection, "Failed to issue relay token for device %s",
                      qUtf8Printable(redactedForLog(deviceID)));
        guard->issueMissingRelayTokens(generation, rest);
    };
    if (m_pairingHandler)
        m_pairingHandler->issueRelayToken(deviceID, issued);
    else
        issued(std::nullopt);
}

void ConnectionManager::setRelayRegistered(bool registered)
{
    if (m_isRelayRegistered == registered)
        return;
    m_isRelayRegistered = registered;
    Q_EMIT isRelayRegisteredChanged(registered);
}

void ConnectionManager::fail(const char* logFormat, const QString& description)
{
    setErrorMessage(description);
    setStatus(Status::error);
    qCCritical(lcConnection, logFormat, qUtf8Printable(description));
}

void ConnectionManager::setStatus(Status status)
{
    if (m_status == status)
        return;
    m_status = status;
    Q_EMIT statusChanged(status);
}

void ConnectionManager::setPort(std::optional<int> port)
{
    if (m_port == port)
        return;
    m_port = port;
    Q_EMIT portChanged();
}

void ConnectionManager::setConnectedCount(int count)
{
    if (m_connectedCount == count)
        return;
    m_connectedCount = count;
    Q_EMIT connectedCountChanged(count);
}

void ConnectionManager::setErrorMessage(std::optional<QString> message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = std::move(message);
    Q_EMIT errorMessageChanged();
}

} // namespace tovan
