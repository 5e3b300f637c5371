/*
 * Assembles the server without windows: pairing, connections, network advertising, agent health
 * and a control socket for commands. The constructor wires the parts, start() opens the control
 * socket and then the connections, and stop() withdraws the pairing code before ending them.
 * Pairing and connections share one trust store and one port.
 */
#include "HeadlessHost.h"

#include "HostControlServer.h"
#include "agents/HealthState.h"
#include "pairing/PairingManager.h"
#include "pairing/TrustStore.h"
#include "platform/Analytics.h"
#include "platform/Settings.h"
#include "platform/XdgDirectories.h"
#include "server/ConnectionManager.h"
#include "server/DnsSdAdvertiser.h"
#include "shared/TovanConstants.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcHost, "Host")

namespace tovan {

namespace {

// Gives the managers a callback that takes the event name alone; a pointer to trackAnalyticsEvent
// itself would keep its properties parameter, as default arguments are not part of a function's
// type.
void trackEvent(const QString& event)
{
    trackAnalyticsEvent(event);
}

// A string_view need not end in a null character, so the length is passed along.
QString fromView(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace

HeadlessHost::HeadlessHost(const XdgDirectories& directories, std::shared_ptr<TrustStore> store, Options options,
                           QObject* parent)
    : QObject(parent)
    , m_store(std::move(store))
    , m_controlSocketPath(controlSocketPath(directories))
{
    const Settings settings(Settings::defaultFilePath(directories));
    m_health = new HealthState(AgentHostEnvironment::fromSystem(), {}, this);
    m_advertiser = new DnsSdAdvertiser(fromView(TovanConstants::serviceType), DnsSdAdvertiser::computerName(),
                                       fromView(TovanConstants::serviceDomain), settings, {}, this);
    m_pairingManager = new PairingManager(m_store, QStringLiteral("localhost"), options.port, &trackEvent, {}, this);

    ConnectionManager::Options connectionOptions;
    connectionOptions.port = options.port;
    connectionOptions.server.limits = options.connectionLimits;
    connectionOptions.relay = options.relay;
    m_connectionManager
        = new ConnectionManager(m_store, m_advertiser, m_health, connectionOptions, {}, &trackEvent, this);
    // Set before start(), so the handler is in place when the first phone connects.
    m_connectionManager->setPairingHandler(m_pairingManager);
    m_control = new HostControlServer(*m_pairingManager, *m_connectionManager, this);
    // Loaded now because start() looks at this list to decide whether to print the pairing hint.
    m_pairingManager->loadPairedDevices();
}

// Runs while the managers still exist: QObject deletes them as children after this body.
HeadlessHost::~HeadlessHost()
{
    stop();
}

QString HeadlessHost::controlSocketPath(const XdgDirectories& directories)
{
    return directories.applicationRuntimeDir() + QStringLiteral("/control.sock");
}

RelayConfiguration HeadlessHost::relayConfiguration(const QProcessEnvironment& environment, const Settings& settings)
{
    // The settings file is private by now (preparePrivateFolders), so a key kept there is safe.
    const auto value = [&](const QString& variable, QStringView settingsKey) {
        // Each value is looked up on its own, so the two sources can mix. A variable holding only
        // spaces counts as unset and the setting is used; with neither, the value is empty.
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

Result<void> HeadlessHost::start()
{
    // Opened first, so a failure returns before any connection is started.
    if (auto listening = m_control->listen(m_controlSocketPath); !listening)
        return Error { QStringLiteral("Could not open the control socket: ") + listening.error() };
    m_connectionManager->start();
    if (m_pairingManager->pairedDeviceIDs().isEmpty())
        qCInfo(lcHost, "No phone is paired yet: run `tovan-server pair` to show a pairing code.");
    return {};
}

void HeadlessHost::stop()
{
    m_pairingManager->clearCode();
    m_connectionManager->stop();
}

} // namespace tovan
