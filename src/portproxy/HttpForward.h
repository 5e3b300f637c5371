#pragma once

#include "CookieJar.h"
#include "HttpExchange.h"
#include "shared/PortMessages.h"
#include "shared/Result.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

namespace tovan {

// What the phone asked a local port for, checked: a method that is a token, a request
// target on 127.0.0.1 (exactly as it goes on the request line), and the phone's header
// fields without those that describe its own connection or framing.
struct ForwardedRequest {
    QByteArray method;
    quint16 port = 0;
    QByteArray target;
    HeaderMap headers;
    QByteArray body;

    // Absent when a field cannot be sent as it is (a name that is no token, a value with a
    // line end).
    static std::optional<ForwardedRequest> make(QByteArray method, quint16 port, QByteArray target,
                                                const HeaderMap& headers, QByteArray body);
};

// One forwarded HTTP request, made as the platform's HTTP client the phone app was written
// against makes it: a redirect to this computer's loopback (127.0.0.1, ::1 or localhost, any
// port, plain HTTP) is followed, at most kMaxRedirects times, and any other is handed back
// as it came, so the host never fetches from elsewhere; cookies come from and go to the
// device's jar; hop-by-hop fields pass in neither direction. Calls back once with the last
// response, unless cancelled. Main thread; it deletes itself once it is over.
class HttpForward : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxRedirects = 10;

    using Done = HttpExchange::Done;

    // `timeouts.total` bounds the whole chain of redirects, `timeouts.idle` each exchange.
    HttpForward(ForwardedRequest request, std::shared_ptr<CookieJar> jar, std::uint64_t connectionId,
                HttpExchange::Timeouts timeouts, qint64 maxBody, Done done, QObject* parent = nullptr);
    ~HttpForward() override;

    std::uint64_t connectionId() const { return m_connectionId; }
    // Ends the request without calling back.
    void cancel();

    // The response's fields as the phone gets them: those that are text, without hop-by-hop
    // fields, several of one name joined by ", " as the platform's client joins them (every
    // Set-Cookie among them).
    static HeaderMap phoneHeaders(const http::HeaderFields& fields);

private:
    struct Hop {
        QUrl url;
        QByteArray target;
        QByteArray hostField;
    };

    void send();
    void onReply(Result<HttpReply> result);
    // The next URL when `reply` redirects to where the host follows; absent otherwise.
    std::optional<Hop> redirectTarget(const HttpReply& reply) const;
    QByteArray requestHead() const;
    void finish(Result<HttpReply> result);

    ForwardedRequest m_request;
    const std::shared_ptr<CookieJar> m_jar;
    const std::uint64_t m_connectionId;
    const HttpExchange::Timeouts m_timeouts;
    const qint64 m_maxBody;
    Done m_done;
    // The phone's own Cookie field, kept as it sent it; the jar's cookies follow it.
    QByteArray m_phoneCookie;
    Hop m_hop;
    int m_redirects = 0;
    QElapsedTimer m_started;
    QPointer<HttpExchange> m_exchange;
};

} // namespace tovan
