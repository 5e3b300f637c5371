#include "HttpExchange.h"

#include <QHostAddress>
#include <QNetworkProxy>

#include <charconv>

namespace tovan {

namespace {
// The texts a phone already knows from its own HTTP client for these failures.
const QString kTimedOut = QStringLiteral("The request timed out.");
const QString kConnectionLost = QStringLiteral("The network connection was lost.");
const QString kInvalidResponse = QStringLiteral("Invalid response");
} // namespace

bool HttpExchange::withinBound(qint64 size)
{
    if (size <= m_maxBody)
        return true;
    fail(QStringLiteral("Response too large (over %1 MiB)").arg(m_maxBody / (1024 * 1024)));
    return false;
}

HttpExchange::HttpExchange(QHostAddress address, quint16 port, QByteArray request, bool headRequest,
                           std::uint64_t connectionId, Timeouts timeouts, qint64 maxBody, Done done, QObject* parent)
    : QObject(parent)
    , m_request(std::move(request))
    , m_headRequest(headRequest)
    , m_maxBody(maxBody)
    , m_connectionId(connectionId)
    , m_done(std::move(done))
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(timeouts.idle);
    m_total.setSingleShot(true);
    m_total.setInterval(timeouts.total);
    connect(&m_idle, &QTimer::timeout, this, [this] { fail(kTimedOut); });
    connect(&m_total, &QTimer::timeout, this, [this] { fail(kTimedOut); });

    // Loopback is never reached through a proxy.
    m_socket.setProxy(QNetworkProxy::NoProxy);
    connect(&m_socket, &QTcpSocket::connected, this, [this] {
        m_idle.start();
        m_socket.write(std::exchange(m_request, {}));
    });
    connect(&m_socket, &QTcpSocket::bytesWritten, this, [this] { m_idle.start(); });
    connect(&m_socket, &QTcpSocket::readyRead, this, &HttpExchange::readAvailable);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &HttpExchange::onError);
    connect(&m_socket, &QTcpSocket::disconnected, this, &HttpExchange::onDisconnected);

    m_idle.start();
    m_total.start();
    m_socket.connectToHost(address, port);
}

HttpExchange::~HttpExchange()
{
    // The socket, a member, would otherwise report its abort to a half-destroyed exchange.
    m_socket.disconnect(this);
}

void HttpExchange::cancel()
{
    m_done = nullptr;
    m_idle.stop();
    m_total.stop();
    m_socket.abort();
    deleteLater();
}

void HttpExchange::readAvailable()
{
    if (!m_done)
        return;
    m_idle.start();
    m_in += m_socket.readAll();
    if (!m_headDone && !parseHead())
        return;
    parseBody();
}

// True once the final head is in and the body can be read.
bool HttpExchange::parseHead()
{
    for (;;) {
        http::ResponseHead head;
        const auto status = http::parseResponseHead(m_in, head);
        if (status == http::HeadStatus::incomplete)
            return false;
        if (status == http::HeadStatus::invalid) {
            fail(kInvalidResponse);
            return false;
        }
        m_in.remove(0, head.size);
        // Interim responses (100 Continue, 103 Early Hints) precede the real one.
        if (head.statusCode >= 100 && head.statusCode < 200 && head.statusCode != 101)
            continue;

        m_headDone = true;
        m_reply.statusCode = head.statusCode;
        const bool bodyless
            = m_headRequest || head.statusCode < 200 || head.statusCode == 204 || head.statusCode == 304;
        if (bodyless) {
            m_framing = Framing::none;
        } else if (const auto coding = head.field("Transfer-Encoding");
                   coding && coding->trimmed().toLower().endsWith("chunked")) {
            m_framing = Framing::chunked;
        } else if (const auto length = head.field("Content-Length")) {
            const QByteArray text = length->trimmed();
            const auto [end, error] = std::from_chars(text.constData(), text.constData() + text.size(), m_remaining);
            if (text.isEmpty() || error != std::errc() || end != text.constData() + text.size() || m_remaining < 0) {
                fail(kInvalidResponse);
                return false;
            }
            m_framing = Framing::length;
            if (!withinBound(m_remaining))
                return false;
        } else {
            m_framing = Framing::untilClose;
        }
        m_reply.fields = std::move(head.fields);
        return true;
    }
}

void HttpExchange::parseBody()
{
    switch (m_framing) {
    case Framing::none:
        succeed();
        return;
    case Framing::length: {
        const qint64 take = std::min<qint64>(m_remaining, m_in.size());
        m_reply.body.append(m_in.constData(), take);
        m_in.clear(); // anything past the body is not part of this exchange
        m_remaining -= take;
        if (m_remaining == 0)
            succeed();
        return;
    }
    case Framing::chunked: {
        const auto status = m_chunks.feed(m_in, m_reply.body);
        if (!withinBound(m_reply.body.size()))
            return;
        switch (status) {
        case http::ChunkedDecoder::Status::done:
            succeed();
            return;
        case http::ChunkedDecoder::Status::invalid:
            fail(kInvalidResponse);
            return;
        case http::ChunkedDecoder::Status::needMore:
            return;
        }
        return;
    }
    case Framing::untilClose:
        m_reply.body += std::exchange(m_in, {});
        withinBound(m_reply.body.size());
        return;
    }
}

void HttpExchange::onError(QAbstractSocket::SocketError error)
{
    if (!m_done)
        return;
    // The server closing is the end of a body read until close, and a lost connection
    // anywhere else; onDisconnected tells them apart.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    fail(m_socket.errorString());
}

void HttpExchange::onDisconnected()
{
    if (!m_done)
        return;
    // Whatever arrived with the close is read first.
    if (m_socket.bytesAvailable() > 0)
        readAvailable();
    if (!m_done)
        return;
    if (m_headDone && m_framing == Framing::untilClose)
        succeed();
    else
        fail(kConnectionLost);
}

void HttpExchange::succeed()
{
    finish(std::move(m_reply));
}

void HttpExchange::fail(const QString& message)
{
    finish(Error { message });
}

void HttpExchange::finish(Result<HttpReply> result)
{
    const Done done = std::exchange(m_done, nullptr);
    if (!done)
        return;
    m_idle.stop();
    m_total.stop();
    m_socket.abort();
    deleteLater();
    done(std::move(result));
}

} // namespace tovan
