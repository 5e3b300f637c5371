/*
 * Plays a relay on two loopback ports: HTTPS that issues tokens, and secure WebSockets that join a
 * phone to a host. A socket under "/phone/" is matched by token to an open registration; any other
 * socket gets a registration record of its own. Once joined, messages pass both ways in their
 * original frame type, and the host's are also recorded. Records stay until the relay is
 * destroyed, because signal handlers and callers hold plain pointers to them. Everything runs on
 * the Qt event loop.
 */
#include "FakeRelay.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>

namespace tovan::test {

namespace {

const QByteArray kRegistered = QByteArrayLiteral(R"({"type":"registered"})");
const QByteArray kConnected = QByteArrayLiteral(R"({"type":"connected"})");
const QByteArray kShutdown = QByteArrayLiteral(R"({"type":"relay_shutdown"})");

// A missing header reads as empty, the same as an empty one.
QByteArray firstValue(const LocalHttpServer::Request& request, QByteArrayView name)
{
    const auto values = request.values(name);
    return values.empty() ? QByteArray() : values.front();
}

void send(QWebSocket& socket, const QByteArray& bytes, bool text)
{
    if (text)
        socket.sendTextMessage(QString::fromUtf8(bytes));
    else
        socket.sendBinaryMessage(bytes);
}

} // namespace

// "Bearer abc" gives "abc". Any other scheme gives an empty token, which onWebSocket() turns away.
QString FakeRelay::Registration::token() const
{
    const QByteArray prefix = QByteArrayLiteral("Bearer ");
    return authorization.startsWith(prefix) ? QString::fromUtf8(authorization.sliced(prefix.size())) : QString();
}

FakeRelay::FakeRelay(QObject* parent)
    : QObject(parent)
    , m_authority(TestCertificateAuthority::create())
    , m_webSockets(QStringLiteral("fake-relay"), QWebSocketServer::SecureMode)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(m_authority->serverCertificate);
    tls.setPrivateKey(m_authority->serverKey);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);

    m_https.setSslConfiguration(tls);
    // This signal comes once the socket is in the pending queue, so the loop finds it there.
    connect(&m_https, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (m_https.hasPendingConnections())
            m_http.serve(m_https.nextPendingConnection());
    });
    m_https.listen(QHostAddress(QHostAddress::LocalHost), 0);
    m_http.setHandler([this](const LocalHttpServer::Request& request) { return answerTokenRequest(request); });

    m_webSockets.setSslConfiguration(tls);
    connect(&m_webSockets, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = m_webSockets.nextPendingConnection())
            onWebSocket(socket);
    });
    m_webSockets.listen(QHostAddress(QHostAddress::LocalHost), 0);
}

FakeRelay::~FakeRelay()
{
    // Sockets close as the base class deletes them, after the records they report to.
    for (const auto& registration : m_registrations) {
        // Without this, the disconnected handler would set `closed` in a record that is already
        // freed.
        if (registration->socket)
            registration->socket->disconnect(this);
        if (registration->phone)
            registration->phone->disconnect(this);
    }
}

// Replaces each wait with 1 ms, so retries run at once, and notes the wait that was asked for: a
// nominal 30 s is stored as 30000 ms. The list is shared with the lambda and so outlives this
// call; null records nothing.
RelayConfiguration FakeRelay::configuration(std::shared_ptr<std::vector<std::chrono::milliseconds>> nominalWaits) const
{
    RelayConfiguration configuration;
    configuration.issuanceApiKey = kIssuanceKey;
    configuration.baseURL = baseURL();
    configuration.webSocketURL = webSocketURL();
    configuration.caFile = m_authority->caFile;
    configuration.timings.jitter = [nominalWaits](std::chrono::milliseconds nominal) {
        if (nominalWaits)
            nominalWaits->push_back(nominal);
        return std::chrono::milliseconds(1);
    };
    return configuration;
}

QString FakeRelay::baseURL() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_https.serverPort());
}

QString FakeRelay::webSocketURL() const
{
    return QStringLiteral("wss://127.0.0.1:%1").arg(m_webSockets.serverPort());
}

QUrl FakeRelay::phoneURL(const QString& token) const
{
    return QUrl(webSocketURL() + QStringLiteral("/phone/") + token);
}

// With a count of 2 and status 503, two token requests get 503 and the third is handled normally.
void FakeRelay::failNextTokenRequests(int count, int status)
{
    m_failures = count;
    m_failureStatus = status;
}

// Holds for each later token request until it is set again; status 0 returns to normal answers.
void FakeRelay::setTokenReply(int status, const QByteArray& body)
{
    m_fixedStatus = status;
    m_fixedBody = body;
}

// Each request is recorded first, whatever its answer. A fixed reply comes before the counted
// failures and does not use them up; method, target and key are checked only after both.
QByteArray FakeRelay::answerTokenRequest(const LocalHttpServer::Request& request)
{
    m_tokenRequests.push_back({ request.method, request.target, firstValue(request, "Authorization"),
                                firstValue(request, "Content-Type"), request.body });
    if (m_fixedStatus != 0)
        return LocalHttpServer::response(m_fixedStatus, m_fixedBody);
    if (m_failures > 0) {
        --m_failures;
        return LocalHttpServer::response(m_failureStatus, "relay busy");
    }
    if (request.method != "POST" || request.target != "/tokens")
        return LocalHttpServer::response(404, "not found");
    if (firstValue(request, "Authorization") != "Bearer " + kIssuanceKey.toUtf8())
        return LocalHttpServer::response(401, R"({"error":"unauthorized"})");
    // The list's size before appending numbers the tokens from 1: relay-token-1, relay-token-2.
    const QString token = QStringLiteral("relay-token-%1").arg(m_issuedTokens.size() + 1);
    m_issuedTokens.append(token);
    return LocalHttpServer::response(200, R"({"relay_token":")" + token.toUtf8() + R"(","expires_in":86400})",
                                     { { "Content-Type", "application/json" } });
}

void FakeRelay::onWebSocket(QWebSocket* socket)
{
    socket->setParent(this);
    const QString path = socket->requestUrl().path();
    const QString phonePrefix = QStringLiteral("/phone/");
    if (path.startsWith(phonePrefix)) {
        // Phones branch off here, so they create no record and use up no rejection.
        onPhone(socket, path.sliced(phonePrefix.size()));
        return;
    }

    auto& registration = *m_registrations.emplace_back(std::make_unique<Registration>());
    registration.socket = socket;
    registration.path = path;
    registration.authorization = socket->request().rawHeader("Authorization");
    // Stays valid as the vector grows: the records are held by unique_ptr, and only those pointers
    // move.
    Registration* r = &registration;
    connect(socket, &QWebSocket::textMessageReceived, this, [r](const QString& text) {
        r->fromHost.push_back({ text.toUtf8(), true });
        // Until a phone is joined, messages are recorded but not passed on.
        if (r->phone)
            r->phone->sendTextMessage(text);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [r](const QByteArray& bytes) {
        r->fromHost.push_back({ bytes, false });
        if (r->phone)
            r->phone->sendBinaryMessage(bytes);
    });
    // Each side is closed after the other's disconnect has run its course: closing it from
    // inside that signal writes to a socket Qt is still taking apart.
    connect(socket, &QWebSocket::disconnected, this, [r] {
        r->closed = true;
        if (QWebSocket* phone = r->phone)
            QMetaObject::invokeMethod(
                phone, [phone] { phone->close(); }, Qt::QueuedConnection);
    });

    // Checked after the handlers are connected, so a rejected socket still has its record marked
    // closed when it disconnects.
    if (m_rejections > 0) {
        --m_rejections;
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("not now"));
        return;
    }
    if (path != QStringLiteral("/register") || registration.token().isEmpty()) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unauthorized"));
        return;
    }
    // With automatic confirmation off, the host waits until confirm() is called.
    if (m_autoConfirm)
        confirm(registration);
}

void FakeRelay::onPhone(QWebSocket* phone, const QString& token)
{
    Registration* registration = nullptr;
    // Searches from the newest, since a host that reconnects with the same token leaves older
    // records behind. Closed registrations and those already joined to a phone are passed over.
    for (auto it = m_registrations.rbegin(); it != m_registrations.rend() && !registration; ++it)
        if (!(*it)->closed && !(*it)->phone && (*it)->token() == token)
            registration = it->get();
    if (!registration) {
        phone->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("host not registered"));
        return;
    }
    registration->phone = phone;
    // Sent before the phone's messages are forwarded, so the host hears of the phone ahead of its
    // first message.
    send(*registration->socket, kConnected, true);
    // A QPointer, since the host's socket may be gone while the phone's handlers still fire.
    const QPointer<QWebSocket> host = registration->socket;
    connect(phone, &QWebSocket::textMessageReceived, this, [host](const QString& text) {
        if (host)
            host->sendTextMessage(text);
    });
    connect(phone, &QWebSocket::binaryMessageReceived, this, [host](const QByteArray& bytes) {
        if (host)
            host->sendBinaryMessage(bytes);
    });
    // The phone left: so does the host's registration, and the host registers again.
    connect(phone, &QWebSocket::disconnected, this, [host] {
        if (host)
            QMetaObject::invokeMethod(
                host, [host] { host->close(); }, Qt::QueuedConnection);
    });
}

// Runs the event loop while it waits, so connections can arrive meanwhile. Closed and rejected
// registrations count too: index 1 is the second host socket ever seen. Null once the deadline
// passes.
FakeRelay::Registration* FakeRelay::registration(std::size_t index, std::chrono::milliseconds deadline)
{
    if (!QTest::qWaitFor([&] { return m_registrations.size() > index; }, int(deadline.count())))
        return nullptr;
    return m_registrations[index].get();
}

// Returns the newest open registration with this token. It need not be confirmed, only not yet
// closed.
FakeRelay::Registration* FakeRelay::openRegistration(const QString& token, std::chrono::milliseconds deadline)
{
    Registration* found = nullptr;
    const auto find = [&] {
        for (auto it = m_registrations.rbegin(); it != m_registrations.rend(); ++it)
            if (!(*it)->closed && (*it)->token() == token) {
                found = it->get();
                return true;
            }
        return false;
    };
    // The first try answers without running the event loop when the registration is already there.
    if (!find() && !QTest::qWaitFor(find, int(deadline.count())))
        return nullptr;
    return found;
}

void FakeRelay::confirm(Registration& registration)
{
    send(*registration.socket, kRegistered, true);
}

void FakeRelay::requestShutdown(Registration& registration)
{
    send(*registration.socket, kShutdown, true);
}

// Cuts the connection without the WebSocket closing handshake, unlike close().
void FakeRelay::drop(Registration& registration)
{
    registration.socket->abort();
}

void FakeRelay::sendToHost(Registration& registration, const QByteArray& bytes, bool text)
{
    send(*registration.socket, bytes, text);
}

} // namespace tovan::test
