#pragma once

#include "RelayConfiguration.h"
#include "shared/MessageTransport.h"
#include "shared/Result.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace tovan {

class RelayRegistration;

// The host's side of the relay service: issues a relay token per paired device over
// HTTPS, keeps one registration per token open, and hands every message a phone sends
// through the relay to the server, with the transport its replies go back through.
// One instance, owned by the connection manager. Main thread.
class RelayClient : public QObject {
    Q_OBJECT
    // At least one token is registered.
    Q_PROPERTY(bool isRegistered READ isRegistered NOTIFY isRegisteredChanged)

public:
    using TokenIssued = std::function<void(std::optional<QString> token)>;
    using BridgeMessageHandler = std::function<void(const QByteArray& bytes, const TransportPtr& transport)>;

    // A client for a checked configuration; fails as resolveRelayEndpoints does.
    static Result<RelayClient*> create(const RelayConfiguration& configuration, QObject* parent = nullptr);
    ~RelayClient() override;

    const QString& baseURL() const { return m_endpoints.baseURL; }

    // Asks the relay service for a token for `pairID`. `done` runs once, on the main
    // thread and only while `context` exists: with the token, or with nothing after four
    // failed attempts.
    void issueToken(const QString& pairID, QObject* context, TokenIssued done);

    // Replaces every registration with one per token.
    void startRegistration(const QStringList& relayTokens);
    void stopRegistration();
    // Registers one more token beside the others (again, when it is registered already).
    void registerAdditionalToken(const QString& token);

    bool isRegistered() const { return m_isRegistered; }
    // At least one token is tracked and the relay confirmed all of them.
    bool allTokensRegistered() const;
    int registeredTokenCount() const;
    int trackedTokenCount() const { return int(m_tokenRegistration.size()); }
    // Why the last registration was lost or could not be made; empty once every tracked
    // token is registered again.
    const QString& lastError() const { return m_lastError; }

    // Receives every message that arrives through a relay bridge.
    void setOnBridgeMessage(BridgeMessageHandler handler) { m_onBridgeMessage = std::move(handler); }

Q_SIGNALS:
    void isRegisteredChanged(bool registered);
    // A bridge ended: nothing more arrives on or leaves through that transport.
    void bridgeClosed(quint64 connectionId);

private:
    RelayClient(RelayConfiguration configuration, RelayEndpoints endpoints, QObject* parent);
    void startLoop(const QString& token);
    void setTokenRegistered(const QString& token, bool registered);
    void updateIsRegistered();

    const RelayConfiguration m_configuration;
    const RelayEndpoints m_endpoints;
    QNetworkAccessManager* m_network;
    std::map<QString, bool> m_tokenRegistration;
    std::vector<QPointer<RelayRegistration>> m_registrations;
    BridgeMessageHandler m_onBridgeMessage;
    bool m_isRegistered = false;
    QString m_lastError;
};

} // namespace tovan
