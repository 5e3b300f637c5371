#pragma once

#include "relay/RelayConfiguration.h"
#include "support/LocalServers.h"
#include "support/TestCertificateAuthority.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslServer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>
#include <memory>
#include <vector>

namespace tovan::test {

using namespace std::chrono_literals;

// The relay service, played on 127.0.0.1 with a certificate from a test authority: an
// HTTPS token endpoint ("/tokens") and a WSS endpoint where hosts register ("/register")
// and phones connect ("/phone/<token>"). A phone is bridged to the newest open
// registration of its token: the host is told "connected", then every frame passes both
// ways unchanged (text stays text, binary stays binary), and when the phone leaves the
// registration is closed. Each test scripts the rest: failing token replies, confirmations,
// refused registrations, dropped connections, shutdown requests.
class FakeRelay : public QObject {
    Q_OBJECT

public:
    static inline const QString kIssuanceKey = QStringLiteral("dGVzdC1pc3N1YW5jZS1rZXktMDEyMzQ1Njc4OWFiY2Q=");

    struct Frame {
        QByteArray bytes;
        bool text = true;
    };
    struct Registration {
        QPointer<QWebSocket> socket;
        QString path;
        QByteArray authorization;
        // Everything the host sent on it, in order.
        std::vector<Frame> fromHost;
        QPointer<QWebSocket> phone;
        bool closed = false;

        // The token of the "Bearer" authorization.
        QString token() const;
    };
    struct TokenRequest {
        QByteArray method;
        QByteArray target;
        QByteArray authorization;
        QByteArray contentType;
        QByteArray body;
    };

    explicit FakeRelay(QObject* parent = nullptr);
    ~FakeRelay() override;

    // A configuration that reaches this relay with its issuance key and trusts its
    // authority. Every wait takes a millisecond; when `nominalWaits` is given, each wait the
    // client asked for is appended to it.
    RelayConfiguration configuration(std::shared_ptr<std::vector<std::chrono::milliseconds>> nominalWaits = {}) const;
    QString baseURL() const;
    QString webSocketURL() const;
    const TestCertificateAuthority& authority() const { return *m_authority; }
    quint16 registrationPort() const { return m_webSockets.serverPort(); }

    // Token endpoint. Tokens are "relay-token-1", "relay-token-2", … for requests with the
    // right key; a wrong key gets 401.
    void failNextTokenRequests(int count, int status = 503);
    // From now on every request gets this reply instead.
    void setTokenReply(int status, const QByteArray& body);
    const std::vector<TokenRequest>& tokenRequests() const { return m_tokenRequests; }
    const QStringList& issuedTokens() const { return m_issuedTokens; }

    // Registrations, in the order they opened.
    void setAutoConfirm(bool confirm) { m_autoConfirm = confirm; }
    // The next `count` registrations are closed as soon as they open, without a word.
    void rejectNextRegistrations(int count) { m_rejections = count; }
    std::size_t registrationCount() const { return m_registrations.size(); }
    // Waits up to `deadline` for the n-th.
    Registration* registration(std::size_t index, std::chrono::milliseconds deadline = 5s);
    // The newest registration of `token` that is open, waiting up to `deadline` for one.
    Registration* openRegistration(const QString& token, std::chrono::milliseconds deadline = 5s);

    void confirm(Registration& registration);
    void requestShutdown(Registration& registration);
    // Aborts the connection, as a relay that crashed.
    void drop(Registration& registration);
    void sendToHost(Registration& registration, const QByteArray& bytes, bool text);

    // Where a phone connects to reach the host registered under `token`.
    QUrl phoneURL(const QString& token) const;

private:
    QByteArray answerTokenRequest(const LocalHttpServer::Request& request);
    void onWebSocket(QWebSocket* socket);
    void onPhone(QWebSocket* socket, const QString& token);

    std::unique_ptr<TestCertificateAuthority> m_authority;
    QSslServer m_https;
    LocalHttpServer m_http;
    QWebSocketServer m_webSockets;

    std::vector<TokenRequest> m_tokenRequests;
    QStringList m_issuedTokens;
    int m_failures = 0;
    int m_failureStatus = 503;
    int m_fixedStatus = 0;
    QByteArray m_fixedBody;

    bool m_autoConfirm = true;
    int m_rejections = 0;
    std::vector<std::unique_ptr<Registration>> m_registrations;
};

} // namespace tovan::test
