#include "Host.h"

#include "HostControlServer.h"
#include "agents/AgentBackends.h"
#include "agents/HealthState.h"
#include "pairing/PairingManager.h"
#include "pairing/TrustStore.h"
#include "platform/Analytics.h"
#include "platform/PrivateFolders.h"
#include "platform/XdgDirectories.h"
#include "portproxy/PortProxy.h"
#include "server/ConnectionManager.h"
#include "server/DnsSdAdvertiser.h"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcHost, "Host")

namespace tovan {

namespace {

void trackEvent(const QString& event)
{
    trackAnalyticsEvent(event);
}

QString fromView(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace

HostStartup::HostStartup(const XdgDirectories& directories)
    : m_directories(directories)
    , m_lock(directories.applicationRuntimeDir() + QStringLiteral("/tovan.lock"))
{
}

Result<std::shared_ptr<TrustStore>> HostStartup::begin()
{
    // Another user must not be able to read what lets a phone in, nor take the control
    // socket over: every folder of the host is this user's alone.
    if (auto ready = preparePrivateFolders(m_directories); !ready)
        return Error { ready.error() };
    // Checked before any store is opened, so a second copy touches nothing.
    const auto locked = m_lock.tryLock();
    if (!locked)
        return Error { locked.error() };
    if (*locked == SingleInstanceLock::Outcome::heldByAnotherInstance)
        return std::shared_ptr<TrustStore>();
    // An unusable store stops the host: starting without it would make a new identity and
    // silently unpair every phone.
    auto store = TrustStore::open(TrustStore::defaultDirectory(m_directories));
    if (!store)
        return Error { store.error() };
    return *store;
}

Host::Host(const Settings& settings, std::shared_ptr<TrustStore> store, Options options, QObject* parent)
    : QObject(parent)
    , m_store(std::move(store))
    , m_options(std::move(options))
    , m_agentBackends(new AgentBackends(m_options.services.agentHost, m_options.agentBackends, this))
    , m_health(new HealthState(*m_agentBackends, {}, this))
    , m_advertiser(new DnsSdAdvertiser(fromView(TovanConstants::serviceType), DnsSdAdvertiser::computerName(),
                                       fromView(TovanConstants::serviceDomain), settings,
                                       { m_options.advertiserBusAddress, {} }, this))
    , m_pairingManager(new PairingManager(m_store, QStringLiteral("localhost"), m_options.port, &trackEvent, {}, this))
{
    PhoneServices::Options services = m_options.services;
    services.agentBackends = m_agentBackends;
    if (!services.descriptors)
        services.descriptors = PhoneServices::descriptorBudget(m_options.server.limits);
    services.onSessionCountsChanged = [health = QPointer<HealthState>(m_health)](int agents, int terminals) {
        if (health) {
            health->setAgentSessionCount(agents);
            health->setTerminalSessionCount(terminals);
        }
    };
    m_services = new PhoneServices(std::move(services), this);
    // The cookies a phone's forwarded pages got go with its pairing.
    connect(m_pairingManager, &PairingManager::pairedDeviceIDsChanged, m_services, [this] {
        if (m_pairingManager->isDeviceListLoaded())
            m_services->portProxy().keepCookiesOnlyOf(m_pairingManager->pairedDeviceIDs());
    });

    ConnectionManager::Options connection;
    connection.port = m_options.port;
    connection.server = m_options.server;
    connection.relay = m_options.relay;
    connection.attachServices = [services = QPointer<PhoneServices>(m_services)](WebSocketServer& server) {
        if (services)
            services->attach(server);
    };
    m_connectionManager = new ConnectionManager(m_store, m_advertiser, connection, {}, &trackEvent, this);
    m_connectionManager->setPairingHandler(m_pairingManager);
    m_pairingManager->setRelayClient(m_connectionManager->relayClient());
    // The pairing link names the port the server listens on.
    connect(m_connectionManager, &ConnectionManager::portChanged, m_pairingManager, [this] {
        if (const auto port = m_connectionManager->port())
            m_pairingManager->updateEndpoint(QStringLiteral("localhost"), *port);
    });
}

Host::~Host()
{
    // What refers to the server and the pairing manager goes before them, and what uses
    // the agent backends before those, which as the first child would go first.
    delete m_control;
    delete m_connectionManager;
    delete m_services;
    delete m_health;
}

Result<void> Host::open()
{
    m_pairingManager->loadPairedDevices();
    if (m_options.controlSocketPath.isEmpty() || m_control)
        return {};
    m_control = new HostControlServer(*m_pairingManager, *m_connectionManager, m_options.relay, this);
    m_control->setWindowAvailable(m_windowAvailable);
    connect(m_control, &HostControlServer::showWindowRequested, this, &Host::showWindowRequested);
    if (auto listening = m_control->listen(m_options.controlSocketPath); !listening)
        return Error { QStringLiteral("Could not open the control socket: ") + listening.error() };
    return {};
}

void Host::startServer()
{
    const auto status = m_connectionManager->status();
    if (status == ConnectionManager::Status::idle || status == ConnectionManager::Status::error)
        m_connectionManager->start();
}

void Host::stop()
{
    m_pairingManager->clearCode();
    m_connectionManager->stop();
}

QString Host::controlSocketPath(const XdgDirectories& directories)
{
    return directories.applicationRuntimeDir() + QStringLiteral("/control.sock");
}

RelayConfiguration Host::relayConfiguration(const QProcessEnvironment& environment, const Settings& settings)
{
    // The settings file is private by now (HostStartup), so a key kept there is safe.
    const auto value = [&](const QString& variable, QStringView settingsKey) {
        const QString fromEnvironment = environment.value(variable).trimmed();
        if (!fromEnvironment.isEmpty())
            return fromEnvironment;
        return settings.string(settingsKey).value_or(QString()).trimmed();
    };
    RelayConfiguration relay;
    relay.issuanceApiKey = value(QStringLiteral("TOVAN_RELAY_ISSUANCE_API_KEY"), u".relayIssuanceAPIKey");
    relay.baseURL = value(QStringLiteral("TOVAN_RELAY_URL"), u".relayURL");
    relay.webSocketURL = value(QStringLiteral("TOVAN_RELAY_WS_URL"), u".relayWSURL");
    relay.caFile = value(QStringLiteral("TOVAN_RELAY_CA_FILE"), u".relayCAFile");
    return relay;
}

} // namespace tovan
