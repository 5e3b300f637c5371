#include "CookieJar.h"

#include <QDateTime>
#include <QNetworkCookie>
#include <QNetworkCookieJar>

#include <algorithm>

namespace tovan {

// Qt's jar does the matching of RFC 6265 (domains, paths, expiry, replacement); this one
// only opens up its list so that it can be bounded.
class CookieJar::Store : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::allCookies;
    using QNetworkCookieJar::setAllCookies;
};

CookieJar::CookieJar()
    : CookieJar(Limits {})
{
}

CookieJar::CookieJar(Limits limits)
    : m_limits(limits)
    , m_store(std::make_unique<Store>())
{
}

CookieJar::~CookieJar() = default;

void CookieJar::store(const QUrl& url, const std::vector<QByteArray>& setCookieValues)
{
    bool added = false;
    for (const QByteArray& value : setCookieValues) {
        if (value.size() > m_limits.maxCookieBytes)
            continue;
        // One field is one cookie; Qt would also split a value at line ends, which a field has none of.
        const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(value);
        added = m_store->setCookiesFromUrl(cookies, url) || added;
    }
    if (!added)
        return;
    QList<QNetworkCookie> all = m_store->allCookies();
    if (all.size() <= m_limits.maxCookies)
        return;
    // Expired cookies go first, then the oldest: Qt appends a new or replaced cookie.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    all.removeIf([&](const QNetworkCookie& cookie) {
        return !cookie.isSessionCookie() && cookie.expirationDate().toUTC() <= now;
    });
    if (all.size() > m_limits.maxCookies)
        all.remove(0, all.size() - m_limits.maxCookies);
    m_store->setAllCookies(all);
}

QByteArray CookieJar::cookieHeader(const QUrl& url, const std::vector<QByteArray>& except) const
{
    // Browsers count loopback as a secure context, so cookies marked Secure that a local
    // server set go back to it over plain HTTP; Qt's jar sends them only to https URLs.
    QUrl secure = url;
    secure.setScheme(QStringLiteral("https"));
    QByteArray header;
    for (const QNetworkCookie& cookie : m_store->cookiesForUrl(secure)) {
        if (std::find(except.begin(), except.end(), cookie.name()) != except.end())
            continue;
        if (!header.isEmpty())
            header += "; ";
        header += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
    }
    return header;
}

int CookieJar::size() const
{
    return int(m_store->allCookies().size());
}

} // namespace tovan
