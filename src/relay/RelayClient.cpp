#include "RelayClient.h"

#include "RelayLogging.h"
#include "RelayRegistration.h"
#include "TokenIssuance.h"
#include "shared/LogRedaction.h"

#include <QNetworkAccessManager>

#include <algorithm>

Q_LOGGING_CATEGORY(lcRelay, "Relay")

namespace tovan {

Result<RelayClient*> RelayClient::create(const RelayConfiguration& configuration, QObject* parent)
{
    auto endpoints = resolveRelayEndpoints(configuration);
    if (!endpoints)
        return Error { endpoints.error() };
    return new RelayClient(configuration, std::move(*endpoints), parent);
}

RelayClient::RelayClient(RelayConfiguration configuration, RelayEndpoints endpoints, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_endpoints(std::move(endpoints))
    , m_network(new QNetworkAccessManager(this))
{
    qCInfo(lcRelay, "RelayClient initialized — relay URL: %s", qUtf8Printable(m_endpoints.baseURL));
}

RelayClient::~RelayClient() = default;

void RelayClient::issueToken(const QString& pairID, QObject* context, TokenIssued done)
{
    TokenIssuance::Request request { m_endpoints.baseURL, m_configuration.issuanceApiKey, m_endpoints.tls, pairID };
    auto* issuance
        = new TokenIssuance(*m_network, std::move(request), m_configuration.timings, context, std::move(done), this);
    issuance->start();
}

void RelayClient::stopRegistration()
{
    qCInfo(lcRelay, "Stopping relay registration (%ld active task(s))", long(m_registrations.size()));
    for (const QPointer<RelayRegistration>& registration : std::exchange(m_registrations, {})) {
        if (!registration)
            continue;
        registration->cancel();
        // It may be the one whose signal led here.
        registration->deleteLater();
    }
    m_tokenRegistration.clear();
    m_lastError.clear();
    updateIsRegistered();
}

void RelayClient::startRegistration(const QStringList& relayTokens)
{
    stopRegistration();
    if (relayTokens.isEmpty()) {
        qCInfo(lcRelay, "No relay tokens — skipping relay registration (no paired devices)");
        return;
    }
    qCInfo(lcRelay, "Starting relay registration with %ld token(s)", long(relayTokens.size()));
    for (const QString& token : relayTokens) {
        m_tokenRegistration[token] = false;
        updateIsRegistered();
        startLoop(token);
    }
}

void RelayClient::registerAdditionalToken(const QString& token)
{
    qCInfo(lcRelay, "Registering additional relay token (token: %s)", qUtf8Printable(redactedForLog(token)));
    m_tokenRegistration[token] = false;
    updateIsRegistered();
    startLoop(token);
}

void RelayClient::startLoop(const QString& token)
{
    auto* registration
        = new RelayRegistration(token, m_endpoints.registrationURL, m_endpoints.tls, m_configuration.timings, this);
    connect(registration, &RelayRegistration::registeredChanged, this,
            [this, token](bool registered) { setTokenRegistered(token, registered); });
    connect(registration, &RelayRegistration::failed, this,
            [this](const QString& description) { m_lastError = description; });
    connect(registration, &RelayRegistration::bridgeMessage, this,
            [this](const QByteArray& bytes, const TransportPtr& transport) {
                if (m_onBridgeMessage)
                    m_onBridgeMessage(bytes, transport);
            });
    connect(registration, &RelayRegistration::bridgeClosed, this, &RelayClient::bridgeClosed);
    m_registrations.emplace_back(registration);
    registration->start();
}

bool RelayClient::allTokensRegistered() const
{
    return !m_tokenRegistration.empty()
        && std::all_of(m_tokenRegistration.begin(), m_tokenRegistration.end(),
                       [](const auto& entry) { return entry.second; });
}

int RelayClient::registeredTokenCount() const
{
    return int(std::count_if(m_tokenRegistration.begin(), m_tokenRegistration.end(),
                             [](const auto& entry) { return entry.second; }));
}

void RelayClient::setTokenRegistered(const QString& token, bool registered)
{
    const auto it = m_tokenRegistration.find(token);
    if (it == m_tokenRegistration.end())
        return;
    it->second = registered;
    if (allTokensRegistered())
        m_lastError.clear();
    updateIsRegistered();
}

void RelayClient::updateIsRegistered()
{
    const bool registered = registeredTokenCount() > 0;
    if (registered == m_isRegistered)
        return;
    m_isRegistered = registered;
    Q_EMIT isRegisteredChanged(registered);
}

} // namespace tovan
