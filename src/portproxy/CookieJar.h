#pragma once

#include <QByteArray>
#include <QUrl>

#include <memory>
#include <vector>

namespace tovan {

// One paired device's cookies for the web servers on this computer's loopback, kept as a
// browser keeps them (RFC 6265): a cookie goes back to the host that set it, whatever the
// port, on the paths it names, until it expires or is replaced. In memory only, and
// bounded: past `Limits::maxCookies` the oldest go first, and a cookie larger than a
// browser keeps is not stored. Main thread.
class CookieJar {
public:
    struct Limits {
        int maxCookies = 150;
        // Name, value and attributes together, as browsers bound them.
        qsizetype maxCookieBytes = 4096;
    };

    CookieJar();
    explicit CookieJar(Limits limits);
    ~CookieJar();
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // Stores what a response to a request for `url` set, one value per Set-Cookie field.
    void store(const QUrl& url, const std::vector<QByteArray>& setCookieValues);
    // The Cookie field value for a request to `url`, empty when no cookie is for it; a
    // cookie of a name in `except` (the phone's own) is left out.
    QByteArray cookieHeader(const QUrl& url, const std::vector<QByteArray>& except = {}) const;
    int size() const;

private:
    class Store;
    const Limits m_limits;
    std::unique_ptr<Store> m_store;
};

} // namespace tovan
