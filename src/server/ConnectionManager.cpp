#include "ConnectionManager.h"

#include "BonjourAdvertiser.h"
#include "agents/HealthState.h"
#include "pairing/CertificateStore.h"
#include "pairing/DefaultPairingStore.h"
#include "pairing/PairingManager.h"

#include "shared/BackgroundTask.h"

#include <QLoggingCategory>
#include <QThread>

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

ConnectionManager::ConnectionManager(std::shared_ptr<CertificateStore> certificateStore,
                                     std::shared_ptr<DefaultPairingStore> pairingStore, BonjourAdvertiser* advertiser,
                                     HealthState* healthState, Options options, ServerFactory factory,
                                     TrackEvent trackEvent, QObject* parent)
    : QObject(parent)
    , m_certificateStore(std::move(certificateStore))
    , m_pairingStore(std::move(pairingStore))
    , m_advertiser(advertiser)
    , m_healthState(healthState)
    , m_options(std::move(options))
    , m_factory(factory ? std::move(factory) : defaultFactory())
    , m_trackEvent(std::move(trackEvent))
    , m_listenPort(m_options.port)
    , m_ptyManager(new PTYManager(this))
{
    if (m_options.relayIssuanceApiKey.isEmpty())
        qCCritical(lcConnection,
                   "Relay issuance API key is empty — relay registration disabled. Set "
                   "TOVAN_RELAY_ISSUANCE_API_KEY or ensure TovanRelay/.env is present at build time.");
    else
        qCInfo(lcConnection, "Relay issuance API key loaded (%s…)",
               qUtf8Printable(m_options.relayIssuanceApiKey.left(8)));

    m_bonjourRetry.setSingleShot(true);
    if (m_advertiser)
        m_advertiser->setOnPublishFailure([guard = QPointer<ConnectionManager>(this)](const QString& description) {
            if (guard)
                guard->onPublishFailure(description);
        });
}

ConnectionManager::~ConnectionManager()
{
    // Stopping the server below must not look like a listener that died.
    ++m_lifecycleGeneration;
    disconnect(m_listenerObservation);
    disconnect(m_connectionObservation);
    if (m_advertiser)
        m_advertiser->setOnPublishFailure({});
    dispose(std::move(m_server));
}

void ConnectionManager::setPairingHandler(PairingHandler* handler)
{
    m_pairingHandler = handler;
}

ConnectionManager::ServerFactory ConnectionManager::defaultFactory()
{
    return [this](const LoadedServerIdentity& identity, PairingHandler* handler, HealthState* health,
                  ServerReady ready) {
        WebSocketServer::Collaborators collaborators;
        collaborators.pairingHandler = handler;
        collaborators.pairingStore = m_pairingStore;
        collaborators.ptyManager = m_ptyManager;
        if (health)
            collaborators.onSessionCountsChanged = [health = QPointer<HealthState>(health)](int agents, int terminals) {
                if (health) {
                    health->setAgentSessionCount(agents);
                    health->setTerminalSessionCount(terminals);
                }
            };
        auto server = std::make_unique<WebSocketServer>(identity.identity, identity.certificateDER, collaborators);
        if (const auto error = server->start(m_listenPort))
            ready(nullptr, *error);
        else
            ready(std::move(server), QString());
    };
}

void ConnectionManager::start()
{
    if (m_status != Status::idle && m_status != Status::error)
        return;
    qCInfo(lcConnection, "Starting TovanServer…");
    setStatus(Status::starting);
    setErrorMessage(std::nullopt);
    const quint64 generation = ++m_lifecycleGeneration;

    struct Loaded {
        std::optional<LoadedServerIdentity> identity;
        QString error;
    };
    runInBackground(
        this,
        [store = m_certificateStore, interval = m_options.keychainWaitInterval,
         attempts = m_options.keychainWaitAttempts] {
            Loaded loaded;
            loaded.identity = loadIdentity(*store, interval, attempts, &loaded.error);
            // Pool threads live on; free what OpenSSL keeps per thread now.
            OPENSSL_thread_stop();
            return loaded;
        },
        [this, generation](const Loaded& loaded) { onIdentityLoaded(generation, loaded.identity, loaded.error); });
}

std::optional<LoadedServerIdentity> ConnectionManager::loadIdentity(CertificateStore& store,
                                                                    std::chrono::milliseconds waitInterval,
                                                                    int waitAttempts, QString* error)
{
    if (!store.isKeychainAccessible()) {
        qCInfo(lcConnection, "Keychain locked — waiting for first unlock…");
        bool opened = false;
        for (int n = 1; n <= waitAttempts && !opened; ++n) {
            QThread::msleep(static_cast<unsigned long>(waitInterval.count()));
            if (store.isKeychainAccessible()) {
                qCInfo(lcConnection, "Keychain became accessible after %lds", long(n));
                opened = true;
            }
        }
        if (!opened)
            qCCritical(lcConnection, "Keychain not accessible after %lds — proceeding with caution",
                       long(waitAttempts));
    }

    auto stored = store.getServerIdentity();
    if (stored) {
        qCDebug(lcConnection, "Using stored TLS certificate from Keychain");
    } else if (store.isKeychainAccessible()) {
        qCInfo(lcConnection, "Generating new TLS certificate");
        try {
            const auto generated = CertificateUtilities::generateServerCertificate(QStringLiteral("Tovan Server"));
            store.storeServerIdentity(generated.certificateDER, generated.privateKeyPEM);
            stored = ServerIdentityPayload { generated.certificateDER, generated.privateKeyPEM };
        } catch (const std::exception& e) {
            *error = QString::fromUtf8(e.what());
            return std::nullopt;
        }
    } else {
        qCCritical(lcConnection, "Keychain unavailable — cannot load or generate TLS identity safely");
        *error = QStringLiteral("Keychain unavailable — cannot verify if identity exists");
        return std::nullopt;
    }

    try {
        // A stored identity that cannot be used fails the start; it is never replaced here.
        return LoadedServerIdentity { CertificateUtilities::createSecIdentity(stored->certificateDER,
                                                                              stored->privateKeyPEM),
                                      stored->certificateDER };
    } catch (const CertificateError& e) {
        *error = e.description();
        return std::nullopt;
    }
}

void ConnectionManager::onIdentityLoaded(quint64 generation, std::optional<LoadedServerIdentity> identity,
                                         const QString& error)
{
    if (!identity) {
        if (generation == m_lifecycleGeneration)
            fail("Server start failed: %s", error);
        return;
    }
    if (generation != m_lifecycleGeneration) {
        qCInfo(lcConnection, "start() cancelled before identity loaded — discarding");
        return;
    }
    m_identity = identity;
    m_factory(*identity, m_pairingHandler, m_healthState,
              [guard = QPointer<ConnectionManager>(this), generation](std::unique_ptr<WebSocketServer> server,
                                                                      QString error) {
                  if (guard)
                      guard->onServerReady(generation, false, std::move(server), error);
                  else
                      dispose(std::move(server));
              });
}

void ConnectionManager::onServerReady(quint64 generation, bool restarting, std::unique_ptr<WebSocketServer> server,
                                      const QString& error)
{
    if (!server) {
        if (generation == m_lifecycleGeneration)
            fail(restarting ? "Server restart failed: %s" : "Server start failed: %s", error);
        return;
    }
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
        qCInfo(lcConnection, "TovanServer advertising on port %ld", long(*port));
        if (m_trackEvent)
            m_trackEvent(QStringLiteral("server_started"));
    }

    if (auto* manager = qobject_cast<PairingManager*>(m_pairingHandler.data()))
        manager->updateEndpoint(QStringLiteral("localhost"), *port);

    m_listenerObservation = connect(m_server.get(), &WebSocketServer::isListeningChanged, this, [this](bool listening) {
        if (listening || m_status != Status::advertising)
            return;
        qCCritical(lcConnection, "NWListener stopped unexpectedly — triggering restart");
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
    m_factory(*identity, m_pairingHandler, m_healthState,
              [guard = QPointer<ConnectionManager>(this), generation](std::unique_ptr<WebSocketServer> server,
                                                                      QString error) {
                  if (guard)
                      guard->onServerReady(generation, true, std::move(server), error);
                  else
                      dispose(std::move(server));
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
    m_bonjourRetry.stop();
    disconnect(m_listenerObservation);
    disconnect(m_connectionObservation);
    if (m_isRelayRegistered) {
        m_isRelayRegistered = false;
        emit isRelayRegisteredChanged(false);
    }
    if (m_advertiser)
        m_advertiser->stop();
    dispose(std::move(m_server));
}

void ConnectionManager::onPublishFailure(const QString& description)
{
    if (m_status != Status::advertising || !m_port) {
        qCInfo(lcConnection, "Bonjour publish failed but server is no longer advertising — skipping retry");
        return;
    }
    const int port = *m_port;
    const quint64 generation = m_lifecycleGeneration;
    m_bonjourRetry.stop();
    disconnect(&m_bonjourRetry, &QTimer::timeout, this, nullptr);
    qCCritical(lcConnection, "Bonjour publish failed (%s) — retrying in %llus on port %ld", qUtf8Printable(description),
               static_cast<unsigned long long>(
                   std::chrono::duration_cast<std::chrono::seconds>(m_options.bonjourRetryDelay).count()),
               long(port));
    connect(&m_bonjourRetry, &QTimer::timeout, this, [this, port, generation] {
        if (generation != m_lifecycleGeneration || m_status != Status::advertising || m_port != port)
            return;
        qCInfo(lcConnection, "Retrying Bonjour publish on port %ld", long(port));
        if (m_advertiser)
            m_advertiser->start(port);
    });
    m_bonjourRetry.start(m_options.bonjourRetryDelay);
}

void ConnectionManager::startRelayRegistration()
{
    // Relay registration needs a relay client, which this host does not have yet.
    qCCritical(lcConnection, "Relay client is nil — relay registration skipped");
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
    emit statusChanged(status);
}

void ConnectionManager::setPort(std::optional<int> port)
{
    if (m_port == port)
        return;
    m_port = port;
    emit portChanged();
}

void ConnectionManager::setConnectedCount(int count)
{
    if (m_connectedCount == count)
        return;
    m_connectedCount = count;
    emit connectedCountChanged(count);
}

void ConnectionManager::setErrorMessage(std::optional<QString> message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = std::move(message);
    emit errorMessageChanged();
}

} // namespace tovan
