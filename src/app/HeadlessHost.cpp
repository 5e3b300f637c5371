#include "HeadlessHost.h"

#include "HostControlServer.h"
#include "agents/HealthState.h"
#include "pairing/CertificateStore.h"
#include "pairing/DefaultPairingStore.h"
#include "pairing/KeychainEnvironment.h"
#include "pairing/LegacyKeychainCleanup.h"
#include "pairing/PairingManager.h"
#include "pairing/PairingStoreState.h"
#include "pairing/SecureItemStore.h"
#include "platform/Settings.h"
#include "platform/XdgDirectories.h"
#include "server/BonjourAdvertiser.h"
#include "server/ConnectionManager.h"
#include "shared/ProductIdentifiers.h"
#include "shared/TovanConstants.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAnalytics, "Analytics")

namespace tovan {

namespace {

// Product analytics stay on this machine: events only reach the log.
void trackEvent(const QString& event)
{
    qCInfo(lcAnalytics, "%s", qUtf8Printable(event));
}

QString fromView(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace

HeadlessHost::HeadlessHost(const XdgDirectories& directories, Options options, QObject* parent)
    : QObject(parent)
    , m_controlSocketPath(controlSocketPath(directories))
{
    const Settings settings(Settings::defaultFilePath(directories));
    const auto environment = KeychainEnvironment::fromEnvironment();
    m_items = std::make_shared<SecureItemStore>(
        SecureItemStore::Options { SecureItemStore::defaultDirectory(directories) });
    m_certificates = std::make_shared<CertificateStore>(m_items, settings, environment,
                                                        fromView(ProductIdentifiers::hostApplicationIdentifier));
    m_pairingStore = std::make_shared<DefaultPairingStore>(m_items, m_certificates, settings, environment,
                                                           std::make_shared<PairingStoreState>());
    Settings cleanupSettings = settings;
    runLegacyKeychainCleanupIfNeeded(*m_certificates, *m_pairingStore, cleanupSettings);

    m_health = new HealthState(this);
    QString computerName = BonjourAdvertiser::computerName();
    if (computerName.isEmpty())
        computerName = QStringLiteral("Tovan Mac");
    m_advertiser = new BonjourAdvertiser(fromView(TovanConstants::serviceType), computerName,
                                         fromView(TovanConstants::serviceDomain), settings, {}, this);
    m_pairingManager = new PairingManager(m_pairingStore, m_certificates, settings, QStringLiteral("localhost"),
                                          options.port, &trackEvent, {}, this);

    ConnectionManager::Options connectionOptions;
    connectionOptions.port = options.port;
    connectionOptions.relayIssuanceApiKey = options.relayIssuanceApiKey;
    m_connectionManager = new ConnectionManager(m_certificates, m_pairingStore, m_advertiser, m_health,
                                                connectionOptions, {}, &trackEvent, this);
    m_connectionManager->setPairingHandler(m_pairingManager);
    m_control = new HostControlServer(*m_pairingManager, *m_connectionManager, m_pairingStore, &trackEvent, this);
    m_pairingManager->loadPairedDevices();
}

HeadlessHost::~HeadlessHost()
{
    stop();
}

QString HeadlessHost::controlSocketPath(const XdgDirectories& directories)
{
    return directories.applicationRuntimeDir() + QStringLiteral("/control.sock");
}

bool HeadlessHost::start(QString* error)
{
    if (!m_control->listen(m_controlSocketPath, error))
        return false;
    m_connectionManager->start();
    return true;
}

void HeadlessHost::stop()
{
    m_pairingManager->clearCode();
    m_connectionManager->stop();
}

} // namespace tovan
