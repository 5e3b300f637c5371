#pragma once

#include "shared/HttpMessage.h"
#include "shared/Result.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>

namespace tovan {

struct HttpReply {
    int statusCode = 0;
    http::HeaderFields fields;
    QByteArray body;
};

// One HTTP/1.1 request to a local port, on a connection of its own, read to the end of
// the response. The bytes on the wire are the caller's and the server's: nothing is
// added to the request, and the response is taken as it comes (no decompression, no
// cookies, no cache, redirects not followed: HttpForward does those). Lives on the main
// thread; it deletes itself once it is over.
class HttpExchange : public QObject {
    Q_OBJECT

public:
    struct Timeouts {
        // Without a byte in either direction for this long, the request fails.
        std::chrono::milliseconds idle { 30000 };
        // The whole exchange, however lively.
        std::chrono::milliseconds total { 60000 };
    };
    // Called once, unless the exchange is cancelled first.
    using Done = std::function<void(Result<HttpReply>)>;

    // `request` is the complete request: head and body. A HEAD request's response has no
    // body whatever its fields say, hence `headRequest`.
    // A response body larger than `maxBody` bytes fails the exchange ("Response too
    // large"), as soon as its size shows.
    // `address` is a loopback address (the caller's to check).
    HttpExchange(QHostAddress address, quint16 port, QByteArray request, bool headRequest, std::uint64_t connectionId,
                 Timeouts timeouts, qint64 maxBody, Done done, QObject* parent = nullptr);
    ~HttpExchange() override;

    std::uint64_t connectionId() const { return m_connectionId; }
    // Ends the exchange without calling back.
    void cancel();

private:
    enum class Framing { none, length, chunked, untilClose };

    void readAvailable();
    bool parseHead();
    void parseBody();
    // Fails the exchange when the body is, or is announced to be, past the bound.
    bool withinBound(qint64 size);
    void onError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void succeed();
    void fail(const QString& message);
    void finish(Result<HttpReply> result);

    QTcpSocket m_socket;
    QTimer m_idle;
    QTimer m_total;
    QByteArray m_request;
    const bool m_headRequest;
    const qint64 m_maxBody;
    const std::uint64_t m_connectionId;
    Done m_done;

    QByteArray m_in;
    bool m_headDone = false;
    HttpReply m_reply;
    Framing m_framing = Framing::none;
    qint64 m_remaining = 0;
    http::ChunkedDecoder m_chunks;
};

} // namespace tovan
