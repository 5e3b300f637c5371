#include "RelayRegistration.h"

#include "RelayLogging.h"
#include "RelayMessages.h"
#include "shared/LogRedaction.h"
#include "shared/MessageEncoding.h"
#include "shared/TovanConstants.h"

#include <QSslSocket>
#include <QTimer>

#include <algorithm>

namespace tovan {

namespace {

// Bridged messages are a phone's messages: the same cap as on a direct connection.
constexpr quint64 kMaxIncomingMessageSize = TovanConstants::maxMessageSize;

QString seconds(std::chrono::milliseconds duration)
{
    return QString::number(std::chrono::duration<double>(duration).count()) + u's';
}

// Whether a text message from the relay could be its shutdown request, without reading it
// whole: the type can only say "relay_shutdown" literally or through an escape. A phone's
// upload is scanned, not parsed, on its way through.
bool mayBeShutdown(const QByteArray& bytes)
{
    return bytes.contains(RelayControlType::relayShutdown) || bytes.contains('\\');
}

} // namespace

RelayRegistration::RelayRegistration(QString token, QUrl endpoint, QSslConfiguration tls, const RelayTimings& timings,
                                     QObject* parent)
    : QObject(parent)
    , m_token(std::move(token))
    , m_endpoint(std::move(endpoint))
    , m_tls(std::move(tls))
    , m_timings(timings)
    , m_wait(timings.reconnectFirstWait)
    , m_retryTimer(new QTimer(this))
    , m_connectTimer(new QTimer(this))
    , m_livenessTimer(new QTimer(this))
{
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &RelayRegistration::connectNow);
    m_connectTimer->setSingleShot(true);
    connect(m_connectTimer, &QTimer::timeout, this,
            [this] { onLost(QStringLiteral("no connection after %1").arg(seconds(m_timings.connectTimeout))); });
    // Often enough that each deadline is kept to within a quarter of itself.
    const auto tick = std::min({ m_timings.pingInterval, m_timings.silenceTimeout / 4, m_timings.drainTimeout / 4 });
    m_livenessTimer->setInterval(std::max(tick, std::chrono::milliseconds(10)));
    connect(m_livenessTimer, &QTimer::timeout, this, &RelayRegistration::checkLiveness);
}

RelayRegistration::~RelayRegistration()
{
    m_cancelled = true;
    if (m_transport)
        m_transport->detach();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void RelayRegistration::start()
{
    connectNow();
}

void RelayRegistration::cancel()
{
    m_cancelled = true;
    m_retryTimer->stop();
    closeConnection();
}

void RelayRegistration::connectNow()
{
    if (m_cancelled)
        return;
    if (m_failing)
        qCDebug(lcRelay, "Connecting to relay… (token: %s)", qUtf8Printable(redactedForLog(m_token)));
    else
        qCInfo(lcRelay, "Connecting to relay… (token: %s)", qUtf8Printable(redactedForLog(m_token)));

    auto* socket = new RelayWebSocket(m_tls, kMaxIncomingMessageSize, this);
    m_socket = socket;

    connect(socket, &RelayWebSocket::connected, this, [this, socket] {
        if (socket == m_socket)
            onConnected();
    });
    connect(socket, &RelayWebSocket::messageReceived, this, [this, socket](const QByteArray& bytes, bool text) {
        if (socket != m_socket)
            return;
        if (text)
            onText(bytes);
        else
            deliver(bytes);
    });
    connect(socket, &RelayWebSocket::pong, this, [this, socket] {
        if (socket != m_socket)
            return;
        m_awaitingPong = false;
        m_pingFailing = false;
        m_lastHeard.restart();
    });
    connect(socket, &RelayWebSocket::disconnected, this, [this, socket](const QString& description) {
        if (socket == m_socket)
            onLost(description);
    });

    m_connectTimer->start(m_timings.connectTimeout);
    socket->open(m_endpoint, "Authorization: Bearer " + m_token.toUtf8() + "\r\n");
}

void RelayRegistration::onConnected()
{
    m_connectTimer->stop();
    m_lastHeard.start();
    m_lastProgress.start();
    m_lastQueued.start();
    m_lastPing.start();
    m_awaitingPong = false;
    m_pingFailing = false;
    // Any byte from the relay counts as hearing from it, even part of a long frame.
    QSslSocket* tlsSocket = m_socket->tlsSocket();
    connect(tlsSocket, &QIODevice::readyRead, this, [this] { m_lastHeard.restart(); });
    connect(tlsSocket, &QSslSocket::encryptedBytesWritten, this, [this] { m_lastProgress.restart(); });
    m_livenessTimer->start();
}

void RelayRegistration::onText(const QByteArray& bytes)
{
    const auto isShutdown = [](const Result<RelayControlMessage>& message) {
        return message && message->type == QLatin1String(RelayControlType::relayShutdown);
    };
    if (m_bridging) {
        // Everything but the relay's shutdown request is the phone's.
        if (mayBeShutdown(bytes) && isShutdown(MessageEncoding::decode<RelayControlMessage>(bytes)))
            onLost(QStringLiteral("the relay asked the host to reconnect"));
        else
            deliver(bytes);
        return;
    }
    const auto message = MessageEncoding::decode<RelayControlMessage>(bytes);
    const bool shutdown = isShutdown(message);
    if (!message)
        return;
    if (message->type == QLatin1String(RelayControlType::registered)) {
        qCInfo(lcRelay, "Registered with relay successfully");
        // The relay took us back: the next loss starts the waits from the beginning.
        m_wait = m_timings.reconnectFirstWait;
        m_failing = false;
        Q_EMIT registeredChanged(true);
    } else if (shutdown) {
        qCInfo(lcRelay, "Relay requested shutdown — will reconnect");
        onLost(QStringLiteral("the relay asked the host to reconnect"));
    } else if (message->type == QLatin1String(RelayControlType::connected)) {
        qCInfo(lcRelay, "Client connected via relay — entering bridge mode");
        m_bridging = true;
        transport();
    } else {
        qCDebug(lcRelay, "Relay control message: %s", qUtf8Printable(message->type));
    }
}

RelayMessageTransportPtr RelayRegistration::transport()
{
    if (!m_transport)
        m_transport = RelayMessageTransport::create(m_socket);
    return m_transport;
}

void RelayRegistration::deliver(const QByteArray& bytes)
{
    Q_EMIT bridgeMessage(bytes, transport());
}

void RelayRegistration::ping()
{
    if (m_awaitingPong && !m_pingFailing) {
        m_pingFailing = true;
        qCWarning(lcRelay, "Relay ping failed: no pong within %s", qUtf8Printable(seconds(m_timings.pingInterval)));
    }
    m_awaitingPong = true;
    m_lastPing.restart();
    m_socket->ping();
}

void RelayRegistration::checkLiveness()
{
    if (!m_socket)
        return;
    // Sampled before this round's ping is written, so that only output that did not leave
    // in a whole tick counts as queued.
    if (m_socket->queuedBytes() > 0) {
        m_lastQueued.restart();
        if (m_lastProgress.elapsed() >= m_timings.drainTimeout.count()) {
            onLost(QStringLiteral("output to the relay has not drained for %1").arg(seconds(m_timings.drainTimeout)));
            return;
        }
    } else {
        m_lastProgress.restart(); // nothing owed: no clock runs
        // A relay busy taking a long output gets time to answer once it caught up.
        if (std::min(m_lastHeard.elapsed(), m_lastQueued.elapsed()) >= m_timings.silenceTimeout.count()) {
            onLost(QStringLiteral("nothing heard from the relay for %1").arg(seconds(m_timings.silenceTimeout)));
            return;
        }
    }
    if (m_lastPing.elapsed() >= m_timings.pingInterval.count())
        ping();
}

void RelayRegistration::onLost(const QString& description)
{
    if (m_cancelled || !m_socket)
        return;
    const bool bridging = m_bridging;
    if (bridging)
        qCInfo(lcRelay, "Bridge ended (client disconnected): %s", qUtf8Printable(description));
    closeConnection();
    Q_EMIT registeredChanged(false);
    if (!bridging && !m_cancelled)
        Q_EMIT failed(description);
    if (m_cancelled)
        return;

    const QString line = QStringLiteral("Relay connection lost (token: %1): %2 — reconnecting in %3s")
                             .arg(redactedForLog(m_token), description,
                                  QString::number(std::chrono::duration<double>(m_wait).count(), 'f', 0));
    // A relay that stays away is said once; the retries that follow are debug lines.
    if (m_failing)
        qCDebug(lcRelay, "%s", qUtf8Printable(line));
    else
        qCWarning(lcRelay, "%s", qUtf8Printable(line));
    m_failing = true;
    m_retryTimer->start(m_timings.jittered(m_wait));
    m_wait = std::min(m_wait * 2, m_timings.maxBackoff);
}

void RelayRegistration::closeConnection()
{
    m_connectTimer->stop();
    m_livenessTimer->stop();
    m_bridging = false;
    if (const RelayMessageTransportPtr transport = std::exchange(m_transport, nullptr)) {
        transport->detach();
        Q_EMIT bridgeClosed(transport->connectionId());
    }
    if (RelayWebSocket* socket = std::exchange(m_socket, nullptr)) {
        socket->disconnect(this);
        socket->tlsSocket()->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

} // namespace tovan
