/*
 * Checks which cookies the jar hands back for a request. Cookies go in through store with the URL
 * that set them and come out of cookieHeader as one finished header value, so matching by host and
 * path, order, expiry and replacement all show in a single string. Two further tests cover names
 * the caller leaves out and the limit on the number of cookies.
 */
#include "portproxy/CookieJar.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

QUrl url(const char* text)
{
    return QUrl(QString::fromLatin1(text));
}

// What a browser would send back, set by one response and asked for by the next request.
TEST(CookieJarTest, CookiesGoWhereABrowserSendsThem)
{
    // Each element of setCookies is the value of one Set-Cookie field, and all of them are stored
    // in one call. An empty expected value means that no cookie is sent.
    struct Case {
        const char* name;
        const char* setBy;
        std::vector<QByteArray> setCookies;
        const char* request;
        QByteArray expected;
    };
    const Case cases[] = {
        { "host-only, any port of that host",
          "http://127.0.0.1:3000/login",
          { "sid=1" },
          "http://127.0.0.1:8080/",
          "sid=1" },
        { "not to another loopback name", "http://127.0.0.1:3000/", { "sid=1" }, "http://localhost:3000/", "" },
        { "localhost keeps its own",
          "http://localhost:3000/",
          { "sid=1; Domain=localhost" },
          "http://localhost:5173/",
          "sid=1" },
        { "IPv6 loopback", "http://[::1]:3000/", { "sid=1" }, "http://[::1]:3000/x", "sid=1" },
        { "default path is the folder of the request",
          "http://127.0.0.1:3000/app/login",
          { "a=1" },
          "http://127.0.0.1:3000/",
          "" },
        { "path named by the cookie",
          "http://127.0.0.1:3000/",
          { "a=1; Path=/admin" },
          "http://127.0.0.1:3000/admin/users",
          "a=1" },
        { "longer paths first",
          "http://127.0.0.1:3000/",
          { "outer=1; Path=/", "inner=2; Path=/app" },
          "http://127.0.0.1:3000/app/x",
          "inner=2; outer=1" },
        // Browsers count loopback as secure: a cookie marked Secure still comes back over HTTP.
        { "Secure on loopback",
          "http://127.0.0.1:3000/",
          { "s=1; Secure; HttpOnly; SameSite=Strict" },
          "http://127.0.0.1:3000/",
          "s=1" },
        { "a later value replaces", "http://127.0.0.1:3000/", { "a=1", "a=2" }, "http://127.0.0.1:3000/", "a=2" },
        { "Max-Age=0 deletes",
          "http://127.0.0.1:3000/",
          { "a=1", "b=2", "a=gone; Max-Age=0" },
          "http://127.0.0.1:3000/",
          "b=2" },
        { "expired on arrival",
          "http://127.0.0.1:3000/",
          { "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT" },
          "http://127.0.0.1:3000/",
          "" },
        { "commas and dates inside one field",
          "http://127.0.0.1:3000/",
          { "a=1; Expires=Wed, 21 Oct 2099 07:28:00 GMT; Path=/" },
          "http://127.0.0.1:3000/",
          "a=1" },
        { "another host's domain is refused",
          "http://127.0.0.1:3000/",
          { "a=1; Domain=example.com" },
          "http://127.0.0.1:3000/",
          "" },
        { "larger than a browser keeps",
          "http://127.0.0.1:3000/",
          { "big=" + QByteArray(5000, 'x') },
          "http://127.0.0.1:3000/",
          "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CookieJar jar;
        jar.store(url(c.setBy), c.setCookies);
        EXPECT_EQ(jar.cookieHeader(url(c.request)), c.expected);
    }
}

TEST(CookieJarTest, NamesThePhoneSentItselfAreLeftOut)
{
    CookieJar jar;
    jar.store(url("http://127.0.0.1:3000/"), { "theme=dark", "session=abc" });
    // The second argument lists names the request already carries; theme is skipped although the
    // jar has it, and session still goes out.
    EXPECT_EQ(jar.cookieHeader(url("http://127.0.0.1:3000/"), { "theme" }), "session=abc");
}

// The newest cookies stay; the oldest make room.
TEST(CookieJarTest, TheJarIsBounded)
{
    // The first limit is the number of cookies, which size() is held to below.
    CookieJar jar(CookieJar::Limits { 150, 4096 });
    const QUrl page = url("http://127.0.0.1:3000/");
    for (int i = 0; i < 400; ++i)
        jar.store(page, { "c" + QByteArray::number(i) + "=" + QByteArray(100, 'v') });
    EXPECT_EQ(jar.size(), 150);
    const QByteArray header = jar.cookieHeader(page);
    EXPECT_TRUE(header.contains("c399="));
    // Of c0 to c399 the newest 150 remain, c250 to c399, so c249 is the last one that had to go.
    EXPECT_TRUE(header.contains("c250="));
    EXPECT_FALSE(header.contains("c249="));
    // A cookie set again is new again.
    jar.store(page, { "c250=again" });
    // Adds 149 cookies, c400 to c548. With the renewed c250 that makes exactly 150, so c250 just
    // stays; had it kept its old age, it would have been the first to go.
    for (int i = 400; i < 549; ++i)
        jar.store(page, { "c" + QByteArray::number(i) + "=v" });
    EXPECT_EQ(jar.size(), 150);
    EXPECT_TRUE(jar.cookieHeader(page).contains("c250=again"));
}

} // namespace
} // namespace tovan
