#include "HttpForward.h"

#include "PortProxyLogging.h"
#include "shared/HttpMessage.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>

namespace tovan {

namespace {

// Fields that describe one connection, not the message (RFC 9110 section 7.6.1), besides
// those a Connection field names; the phone's framing and Host are the host's to write.
constexpr std::array<QByteArrayView, 6> kHopByHop { "connection", "keep-alive",        "proxy-connection",
                                                    "te",         "transfer-encoding", "upgrade" };
constexpr std::array<QByteArrayView, 2> kRequestFraming { "host", "content-length" };
// What describes a request's body, dropped with the body when a redirect turns it into a GET.
constexpr std::array<QByteArrayView, 4> kBodyFields { "content-type", "content-encoding", "content-language",
                                                      "content-location" };

template <std::size_t N>
bool listed(const std::array<QByteArrayView, N>& names, QByteArrayView lowerName)
{
    return std::find(names.begin(), names.end(), lowerName) != names.end();
}

QByteArray lower(const QString& name)
{
    return name.toUtf8().toLower();
}

// The names a Connection field lists, lower case.
std::vector<QByteArray> connectionOptions(QByteArrayView value)
{
    std::vector<QByteArray> names;
    for (const QByteArray& item : value.toByteArray().split(','))
        if (const QByteArray name = item.trimmed().toLower(); !name.isEmpty())
            names.push_back(name);
    return names;
}

bool isHopByHop(QByteArrayView lowerName, const std::vector<QByteArray>& options)
{
    return listed(kHopByHop, lowerName) || std::find(options.begin(), options.end(), lowerName) != options.end();
}

std::optional<QString> text(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

// The key of `headers` that is `name` without case, if any.
HeaderMap::iterator findField(HeaderMap& headers, const QString& name)
{
    return std::find_if(headers.begin(), headers.end(),
                        [&](const auto& entry) { return entry.first.compare(name, Qt::CaseInsensitive) == 0; });
}

// The names of the cookies in a Cookie field value.
std::vector<QByteArray> cookieNames(const QByteArray& cookie)
{
    std::vector<QByteArray> names;
    for (const QByteArray& pair : cookie.split(';'))
        if (const QByteArray name = pair.left(pair.indexOf('=')).trimmed(); !name.isEmpty())
            names.push_back(name);
    return names;
}

// Where a redirect may lead: this computer's loopback, and nothing that resolves elsewhere.
std::optional<QHostAddress> loopbackAddress(const QString& host)
{
    if (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost"))
        return QHostAddress(QHostAddress::LocalHost);
    if (host == QLatin1String("::1"))
        return QHostAddress(QHostAddress::LocalHostIPv6);
    return std::nullopt;
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.host() == b.host() && a.port(80) == b.port(80);
}

} // namespace

std::optional<ForwardedRequest> ForwardedRequest::make(QByteArray method, quint16 port, QByteArray target,
                                                       const HeaderMap& headers, QByteArray body)
{
    std::vector<QByteArray> options;
    for (const auto& [name, value] : headers) {
        if (!http::isToken(name.toUtf8()) || !http::isFieldValue(value.toUtf8()))
            return std::nullopt;
        if (lower(name) == "connection")
            for (QByteArray& option : connectionOptions(value.toUtf8()))
                options.push_back(std::move(option));
    }
    ForwardedRequest request { std::move(method), port, std::move(target), {}, std::move(body) };
    for (const auto& [name, value] : headers) {
        const QByteArray n = lower(name);
        if (!isHopByHop(n, options) && !listed(kRequestFraming, n))
            request.headers[name] = value;
    }
    return request;
}

HttpForward::HttpForward(ForwardedRequest request, std::shared_ptr<CookieJar> jar, std::uint64_t connectionId,
                         HttpExchange::Timeouts timeouts, qint64 maxBody, Done done, QObject* parent)
    : QObject(parent)
    , m_request(std::move(request))
    , m_jar(std::move(jar))
    , m_connectionId(connectionId)
    , m_timeouts(timeouts)
    , m_maxBody(maxBody)
    , m_done(std::move(done))
{
    for (auto it = findField(m_request.headers, QStringLiteral("Cookie")); it != m_request.headers.end();
         it = findField(m_request.headers, QStringLiteral("Cookie"))) {
        const QByteArray value = it->second.toUtf8().trimmed();
        if (!value.isEmpty())
            m_phoneCookie += (m_phoneCookie.isEmpty() ? "" : "; ") + value;
        m_request.headers.erase(it);
    }
    const QByteArray origin = "http://127.0.0.1:" + QByteArray::number(m_request.port);
    // The URL the jar and redirects go by; the request line carries the target as the phone gave it.
    m_hop = { QUrl::fromEncoded(origin + m_request.target), m_request.target,
              "127.0.0.1:" + QByteArray::number(m_request.port) };
    m_started.start();
    send();
}

HttpForward::~HttpForward() = default;

void HttpForward::cancel()
{
    m_done = nullptr;
    if (m_exchange)
        m_exchange->cancel();
    deleteLater();
}

HeaderMap HttpForward::phoneHeaders(const http::HeaderFields& fields)
{
    std::vector<QByteArray> options;
    for (const auto& [name, value] : fields)
        if (name.toLower() == "connection")
            for (QByteArray& option : connectionOptions(value))
                options.push_back(std::move(option));
    HeaderMap headers;
    for (const auto& [name, value] : fields) {
        const auto n = text(name);
        const auto v = text(value);
        if (!n || !v || isHopByHop(name.toLower(), options))
            continue;
        if (const auto it = findField(headers, *n); it != headers.end())
            it->second += QStringLiteral(", ") + *v;
        else
            headers[*n] = *v;
    }
    return headers;
}

QByteArray HttpForward::requestHead() const
{
    QByteArray head = m_request.method + ' ' + m_hop.target + " HTTP/1.1\r\n";
    // Checked when the request was made: every field can be sent.
    http::appendFields(head, m_request.headers, {});
    head += "Host: " + m_hop.hostField + "\r\n";
    QByteArray cookie = m_phoneCookie;
    if (const QByteArray stored = m_jar->cookieHeader(m_hop.url, cookieNames(m_phoneCookie)); !stored.isEmpty())
        cookie += (cookie.isEmpty() ? "" : "; ") + stored;
    if (!cookie.isEmpty())
        head += "Cookie: " + cookie + "\r\n";
    if (!m_request.body.isEmpty())
        head += "Content-Length: " + QByteArray::number(m_request.body.size()) + "\r\n";
    // One exchange per connection, so a body read until close ends where it should.
    head += "Connection: close\r\n\r\n";
    return head;
}

void HttpForward::send()
{
    const auto address = loopbackAddress(m_hop.url.host());
    HttpExchange::Timeouts timeouts = m_timeouts;
    // The chain as a whole has the total time; a hop that starts after it has run out
    // fails at once, with the exchange's own words.
    timeouts.total
        = std::max(m_timeouts.total - std::chrono::milliseconds(m_started.elapsed()), std::chrono::milliseconds(1));
    m_exchange = new HttpExchange(
        address.value_or(QHostAddress(QHostAddress::LocalHost)), quint16(m_hop.url.port(80)),
        requestHead() + m_request.body, m_request.method == "HEAD", m_connectionId, timeouts, m_maxBody,
        [this](Result<HttpReply> result) { onReply(std::move(result)); }, this);
}

std::optional<HttpForward::Hop> HttpForward::redirectTarget(const HttpReply& reply) const
{
    constexpr std::array kFollowed { 301, 302, 303, 307, 308 };
    if (std::find(kFollowed.begin(), kFollowed.end(), reply.statusCode) == kFollowed.end())
        return std::nullopt;
    std::optional<QByteArray> location;
    for (const auto& [name, value] : reply.fields)
        if (name.compare("location", Qt::CaseInsensitive) == 0)
            location = value.trimmed();
    if (!location || location->isEmpty())
        return std::nullopt;
    const QUrl relative(QString::fromUtf8(*location), QUrl::TolerantMode);
    if (!relative.isValid())
        return std::nullopt;
    const QUrl next = m_hop.url.resolved(relative);
    const int port = next.port(80);
    if (next.scheme() != QLatin1String("http") || !loopbackAddress(next.host()) || port < 1 || port > 65535)
        return std::nullopt;
    QByteArray path = next.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    const auto target = http::requestTarget(QString::fromLatin1(path));
    if (!target)
        return std::nullopt;
    const QString host = next.host(QUrl::FullyEncoded);
    QByteArray hostField = host.contains(u':') ? "[" + host.toLatin1() + "]" : host.toLatin1();
    if (next.port() != -1)
        hostField += ':' + QByteArray::number(port);
    return Hop { next, *target, hostField };
}

void HttpForward::onReply(Result<HttpReply> result)
{
    if (!result)
        return finish(std::move(result));
    std::vector<QByteArray> setCookies;
    for (const auto& [name, value] : result->fields)
        if (name.compare("set-cookie", Qt::CaseInsensitive) == 0)
            setCookies.push_back(value);
    if (!setCookies.empty())
        m_jar->store(m_hop.url, setCookies);

    auto next = redirectTarget(*result);
    if (!next || m_redirects == kMaxRedirects)
        return finish(std::move(result));
    ++m_redirects;
    // What browsers do (Fetch): 303 asks for a GET, and 301 and 302 turn a POST into one;
    // 307 and 308 repeat the request as it was.
    const int status = result->statusCode;
    if ((status == 303 && m_request.method != "HEAD")
        || ((status == 301 || status == 302) && m_request.method == "POST")) {
        m_request.method = "GET";
        m_request.body.clear();
        std::erase_if(m_request.headers, [](const auto& entry) { return listed(kBodyFields, lower(entry.first)); });
    }
    // Credentials the phone gave one server are not handed to another.
    if (!sameOrigin(m_hop.url, next->url))
        std::erase_if(m_request.headers, [](const auto& entry) { return lower(entry.first) == "authorization"; });
    qCDebug(lcPortProxy, "Following a redirect (%d) to port %d", status, next->url.port(80));
    m_hop = std::move(*next);
    send();
}

void HttpForward::finish(Result<HttpReply> result)
{
    const Done done = std::exchange(m_done, nullptr);
    if (!done)
        return;
    deleteLater();
    done(std::move(result));
}

} // namespace tovan
