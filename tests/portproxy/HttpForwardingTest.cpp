#include "PortRecorder.h"
#include "portproxy/HttpForward.h"
#include "portproxy/PortProxy.h"
#include "support/LocalServers.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <zlib.h>

using namespace std::chrono_literals;

namespace tovan {
namespace {

using Fields = std::vector<std::pair<QByteArray, QByteArray>>;
using test::LocalHttpServer;

// The fixed seed makes every run use the same bytes, so a failure can be repeated. Bytes spread
// evenly over 0 to 255 do not shrink under compression, which lets a test force the uncompressed
// path.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(11);
    for (auto& b : bytes)
        b = char(random.bounded(256));
    return bytes;
}

// Unpacks a body marked X-Tovan-Encoding in one call. Everything has to fit into the 4 MiB buffer;
// output that does not reach the end of the stream gives an empty array, so a cut or damaged body
// fails the comparison and is never taken for a partial success.
QByteArray inflateRaw(const QByteArray& compressed)
{
    z_stream stream {};
    // Negative window bits mean bare deflate data with no zlib header or checksum. The header
    // field says "zlib", but the usual positive value would reject these bodies.
    inflateInit2(&stream, -15);
    QByteArray out(4 * 1024 * 1024, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return status == Z_STREAM_END ? out.first(qsizetype(stream.total_out)) : QByteArray();
}

// PortProxy forwarding to a real HTTP server on 127.0.0.1, answering an in-process phone.
class HttpForwardingTest : public ::testing::Test {
protected:
    HttpForwardingTest()
    {
        PortProxy::Options options;
        // Short enough for a silent server to be given up on well within the 10 seconds that
        // responses() waits.
        options.http.idle = 1500ms;
        proxy = std::make_unique<PortProxy>(options);
    }

    // The counter gives each request of a test its own id, by which responses() finds the answers.
    // It is mutable because this method is const. The request starts without headers or body, and
    // tests fill in what they need.
    PortHttpRequest request(const QString& path, const QString& method = QStringLiteral("GET")) const
    {
        return { QStringLiteral("req-%1").arg(++m_requestCount), server.port(), method, path, {}, std::nullopt };
    }

    // Without a device id, cookies from the answer are not kept for later requests.
    std::vector<PortHttpResponse> forward(const PortHttpRequest& request, const QString& deviceID = {})
    {
        proxy->handleHttpRequest(request, phone, deviceID);
        return responses(request.requestId);
    }

    // Every response message for the request, once the last one (by totalChunks) is in.
    std::vector<PortHttpResponse> responses(const QString& requestId)
    {
        // On a timeout this holds whatever has arrived so far, so the callers' checks on the count
        // report the failure.
        std::vector<PortHttpResponse> mine;
        (void)QTest::qWaitFor(
            [&] {
                // The condition runs again and again over all recorded messages, so the list is
                // rebuilt each time or earlier matches would be counted twice.
                mine.clear();
                for (auto& r : phone->records<PortHttpResponse>(PortType::httpResponse))
                    if (r.requestId == requestId)
                        mine.push_back(r);
                // A response that fits one message carries no totalChunks and counts as 1.
                return !mine.empty() && mine.size() >= std::size_t(mine.front().totalChunks.value_or(1));
            },
            10000);
        return mine;
    }

    // For answers expected in one message. If none came, an empty response is returned so that the
    // test goes on to report and does not read past the end of the list.
    PortHttpResponse forwardOne(const PortHttpRequest& request, const QString& deviceID = {})
    {
        const auto responses = forward(request, deviceID);
        EXPECT_EQ(responses.size(), 1u);
        return responses.empty() ? PortHttpResponse {} : responses.front();
    }

    // Gives the same raw bytes to every request, so a test can also send a malformed or cut-off
    // answer. They are captured by value because the handler outlives this call.
    void serve(QByteArray response)
    {
        server.setHandler([response](const LocalHttpServer::Request&) { return response; });
    }

    // Members are destroyed in reverse order, so the proxy goes first, while the phone and the
    // server it works with still exist.
    LocalHttpServer server;
    std::shared_ptr<test::PortRecorder> phone = std::make_shared<test::PortRecorder>();
    std::unique_ptr<PortProxy> proxy;

private:
    mutable int m_requestCount = 0;
};

TEST_F(HttpForwardingTest, ResponsesArriveAsTheServerSentThem)
{
    struct Case {
        const char* name;
        QByteArray response;
        const char* method;
        int status;
        QByteArray body;
        // One header the phone must receive, chosen for each case to show how fields are handed
        // on.
        std::pair<QString, QString> field;
    };
    // In the chunked case the pieces "abcd" and "efg" arrive joined and without their size lines.
    // The 100 is dropped and only the 201 after it counts. A HEAD answer may announce 1000 bytes
    // that never come, so the proxy must not wait for them. "Set-Cookie" and "set-cookie" are one
    // field whatever the letter case.
    const Case cases[] = {
        { "small GET",
          LocalHttpServer::response(200, "hello", { { "Content-Type", "text/plain" } }),
          "GET",
          200,
          "hello",
          { QStringLiteral("Content-Type"), QStringLiteral("text/plain") } },
        { "404 is forwarded, not a failure",
          LocalHttpServer::response(404, "no such page"),
          "GET",
          404,
          "no such page",
          { QStringLiteral("Content-Length"), QStringLiteral("12") } },
        { "redirect elsewhere handed to the phone",
          LocalHttpServer::response(302, "", { { "Location", "http://example.com/login" } }),
          "GET",
          302,
          "",
          { QStringLiteral("Location"), QStringLiteral("http://example.com/login") } },
        { "chunked body",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n",
          "GET",
          200,
          "abcdefg",
          { QStringLiteral("X-Kind"), QStringLiteral("chunked") } },
        { "body until close",
          "HTTP/1.1 200 OK\r\nX-Kind: eof\r\n\r\nto the end",
          "GET",
          200,
          "to the end",
          { QStringLiteral("X-Kind"), QStringLiteral("eof") } },
        { "interim response skipped",
          "HTTP/1.1 100 Continue\r\n\r\n" + LocalHttpServer::response(201, "made"),
          "POST",
          201,
          "made",
          { QStringLiteral("Content-Length"), QStringLiteral("4") } },
        { "HEAD has no body",
          "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
          "HEAD",
          200,
          "",
          { QStringLiteral("Content-Length"), QStringLiteral("1000") } },
        // As the platform's client joins them: every Set-Cookie reaches the phone.
        { "several fields of a name joined",
          "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2; Path=/\r\nContent-Length: 0\r\n\r\n",
          "GET",
          200,
          "",
          { QStringLiteral("Set-Cookie"), QStringLiteral("a=1, b=2; Path=/") } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.response);
        const auto response = forwardOne(request(QStringLiteral("/page"), QString::fromLatin1(c.method)));
        EXPECT_EQ(response.statusCode, c.status);
        // The message after << is evaluated only when the check fails, that is when error holds a
        // value.
        EXPECT_FALSE(response.error) << response.error->toStdString();
        // A successful answer has a body even when it is empty, as for the redirect and HEAD; a
        // missing body belongs to failures.
        ASSERT_TRUE(response.body);
        EXPECT_EQ(*response.body, c.body);
        EXPECT_EQ(response.headers.count(c.field.first), 1u);
        // at() needs the key to be present, so a missing field is reported by the count above and
        // not read here.
        if (response.headers.count(c.field.first)) {
            EXPECT_EQ(response.headers.at(c.field.first), c.field.second);
        }
        // Chunk fields appear only when a response is split over several messages.
        EXPECT_FALSE(response.chunkIndex);
        EXPECT_FALSE(response.totalChunks);
    }
    // The redirect elsewhere was not followed: one request per case reached the server.
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(HttpForwardingTest, ServerSeesTheRequestWithFramingFieldsReplacedAndNothingAdded)
{
    auto r = request(QStringLiteral("/api/items?sort=desc&filter[a]=1"), QStringLiteral("POST"));
    // The phone's framing fields are wrong on purpose: the host is not the local server and the
    // length is not that of the body. The lower-case "content-length" shows that names are matched
    // without regard to case.
    r.headers = { { QStringLiteral("Host"), QStringLiteral("phone.example:3000") },
                  { QStringLiteral("content-length"), QStringLiteral("999") },
                  { QStringLiteral("Connection"), QStringLiteral("keep-alive") },
                  { QStringLiteral("Transfer-Encoding"), QStringLiteral("chunked") },
                  { QStringLiteral("X-Custom"), QStringLiteral("kept as given") },
                  { QStringLiteral("Content-Type"), QStringLiteral("application/json") } };
    r.body = QByteArray(R"({"a":1})");
    EXPECT_EQ(forwardOne(r).statusCode, 200);

    ASSERT_EQ(server.requests().size(), 1u);
    const auto& seen = server.requests().front();
    EXPECT_EQ(seen.method, "POST");
    // The target goes out as the phone wrote it; the square brackets are not percent-encoded.
    EXPECT_EQ(seen.target, "/api/items?sort=desc&filter[a]=1");
    EXPECT_EQ(seen.values("Host"), std::vector<QByteArray> { "127.0.0.1:" + QByteArray::number(server.port()) });
    // The body {"a":1} has 7 bytes, so the length is counted afresh and the 999 is gone. A single
    // value also shows that the two were not sent side by side.
    EXPECT_EQ(seen.values("Content-Length"), std::vector<QByteArray> { "7" });
    EXPECT_TRUE(seen.values("Transfer-Encoding").empty());
    EXPECT_EQ(seen.values("X-Custom"), std::vector<QByteArray> { "kept as given" });
    EXPECT_EQ(seen.values("Content-Type"), std::vector<QByteArray> { "application/json" });
    EXPECT_EQ(seen.body, R"({"a":1})");
    // No client of our own speaks here: no compression offer, agent or cookie.
    for (const char* name : { "Accept-Encoding", "User-Agent", "Cookie", "Accept-Language" })
        EXPECT_TRUE(seen.values(name).empty()) << name;
}

TEST_F(HttpForwardingTest, TheExchangeIsTheServersOwn)
{
    // A compressed body stays compressed, and without a device to keep them for, cookies
    // are not kept for later requests.
    const QByteArray gzipped = randomBytes(300);
    // The body is only labelled as gzip and holds random bytes, so an attempt to decode it on the
    // way would fail or change it.
    serve(LocalHttpServer::response(200, gzipped, { { "Content-Encoding", "gzip" }, { "Set-Cookie", "session=1" } }));
    auto first = request(QStringLiteral("/"));
    first.headers = { { QStringLiteral("Accept-Encoding"), QStringLiteral("gzip") } };
    const auto response = forwardOne(first);
    EXPECT_EQ(*response.body, gzipped);
    EXPECT_EQ(response.headers.at(QStringLiteral("Content-Encoding")), QStringLiteral("gzip"));
    // No device id is given, so session=1 from the first answer must not come back with this
    // request.
    forwardOne(request(QStringLiteral("/again")));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(server.requests()[1].values("Cookie").empty());
}

TEST_F(HttpForwardingTest, RequestBodyUpToTheLimitIsForwarded)
{
    // Exactly at the limit passes, and one byte more is refused below.
    const QByteArray atLimit(PortProxy::kMaxBodySize, 'b');
    auto r = request(QStringLiteral("/upload"), QStringLiteral("PUT"));
    r.body = atLimit;
    EXPECT_EQ(forwardOne(r).statusCode, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body.size(), atLimit.size());

    // A fresh request also brings a new id, which tells its answer from that of the first upload.
    r = request(QStringLiteral("/upload"), QStringLiteral("PUT"));
    r.body = QByteArray(PortProxy::kMaxBodySize + 1, 'b');
    proxy->handleHttpRequest(r, phone);
    // Answered before the call returns, without touching the network.
    const auto responses = phone->records<PortHttpResponse>(PortType::httpResponse);
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses.back().requestId, r.requestId);
    EXPECT_EQ(responses.back().statusCode, 0);
    EXPECT_EQ(responses.back().error, QStringLiteral("Request body too large"));
    EXPECT_FALSE(responses.back().body);
    // The one connection is that of the first upload.
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(HttpForwardingTest, LargeBodiesAreCompressedWhenSmallerAndChunkedAboveOneMessage)
{
    // Repetitive text shrinks well. It is cut to 200000 bytes, which is under the 262144 that fit
    // one message, so this part is about compression alone.
    QByteArray text;
    for (int line = 0; text.size() < 200000; ++line)
        text += "<p>paragraph " + QByteArray::number(line) + " of a generated page</p>\n";
    text.truncate(200000);

    serve(LocalHttpServer::response(200, text, { { "Content-Type", "text/html" } }));
    auto response = forwardOne(request(QStringLiteral("/page.html")));
    // The proxy's own compression is announced in a field of its own and leaves the server's
    // Content-Type as it was.
    EXPECT_EQ(response.headers.at(QStringLiteral("X-Tovan-Encoding")), QStringLiteral("zlib"));
    EXPECT_EQ(response.headers.at(QStringLiteral("Content-Type")), QStringLiteral("text/html"));
    EXPECT_EQ(inflateRaw(*response.body), text);

    // The same size as the text, but it would not get smaller, so it travels as it is and without
    // the marker.
    const QByteArray noise = randomBytes(200000);
    serve(LocalHttpServer::response(200, noise));
    response = forwardOne(request(QStringLiteral("/noise")));
    EXPECT_FALSE(response.headers.contains(QStringLiteral("X-Tovan-Encoding")));
    EXPECT_EQ(*response.body, noise);

    // 262144 bytes are the most that go in one message. One byte more gives two: a full one with
    // index 0 and a second with index 1 that holds the single byte left. Random bytes keep
    // compression from bringing the larger body back under the limit.
    for (const qsizetype size : { 262144, 262145 }) {
        SCOPED_TRACE(size);
        const QByteArray body = randomBytes(size);
        serve(LocalHttpServer::response(200, body, { { "X-Size", QByteArray::number(size) } }));
        const auto messages = forward(request(QStringLiteral("/blob")));
        ASSERT_EQ(messages.size(), size == 262144 ? 1u : 2u);
        QByteArray joined;
        for (const auto& m : messages)
            joined += *m.body;
        EXPECT_EQ(joined, body);
        EXPECT_EQ(messages[0].headers.at(QStringLiteral("X-Size")), QString::number(size));
        if (size == 262145) {
            EXPECT_EQ(messages[0].chunkIndex, 0);
            EXPECT_EQ(messages[1].chunkIndex, 1);
            EXPECT_EQ(messages[1].totalChunks, 2);
            EXPECT_EQ(messages[1].body->size(), 1);
            // Headers travel with the first message only, so a receiver has to keep them until the
            // body is complete.
            EXPECT_TRUE(messages[1].headers.empty());
        }
    }
}

TEST_F(HttpForwardingTest, FailuresAnswerWithStatusZeroAndTheReason)
{
    struct Case {
        const char* name;
        std::function<void(PortHttpRequest&)> prepare;
        QString error;
        bool immediate; // answered before handleHttpRequest returns, with no connection made
    };
    // Nothing listens on this port, so a connection attempt is refused at once and does not have
    // to time out.
    const quint16 closedPort = test::unusedLocalPort();
    const Case cases[] = {
        { "port 0", [](PortHttpRequest& r) { r.port = 0; }, QStringLiteral("Invalid port"), true },
        { "port 70000", [](PortHttpRequest& r) { r.port = 70000; }, QStringLiteral("Invalid port"), true },
        { "path naming another host", [](PortHttpRequest& r) { r.path = QStringLiteral("@example.com/"); },
          QStringLiteral("Invalid URL"), true },
        { "header that would split the request",
          [](PortHttpRequest& r) { r.headers[QStringLiteral("X-A")] = QStringLiteral("1\r\nX-B: 2"); },
          QStringLiteral("Invalid header field"), true },
        { "method that is no token", [](PortHttpRequest& r) { r.method = QStringLiteral("GET /x HTTP/1.1\r\n"); },
          QStringLiteral("Invalid method"), true },
        { "nothing listening", [closedPort](PortHttpRequest& r) { r.port = closedPort; },
          QStringLiteral("Connection refused"), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(QStringLiteral("/"));
        c.prepare(r);
        const auto before = phone->messages.size();
        proxy->handleHttpRequest(r, phone);
        // No event loop has run since the call, so a message that is already there was sent from
        // within it. For the refused connection the same line checks that the answer has not come
        // yet.
        EXPECT_EQ(phone->messages.size() > before, c.immediate);
        const auto all = responses(r.requestId);
        ASSERT_EQ(all.size(), 1u);
        const auto& response = all.front();
        EXPECT_EQ(response.statusCode, 0);
        EXPECT_EQ(response.error, c.error);
        EXPECT_FALSE(response.body);
        EXPECT_TRUE(response.headers.empty());
        EXPECT_FALSE(response.chunkIndex);
    }
    // None of the cases may have reached the fixture's server; the refused connection went to
    // another port.
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(HttpForwardingTest, BrokenExchangesAnswerWithStatusZero)
{
    struct Case {
        const char* name;
        QByteArray reply; // empty: the server says nothing at all
        QString error;
    };
    // In the second case 9 of the 100 promised bytes arrive. The server's 200 was read by then,
    // but the phone still gets status 0, because a response goes out only once it is complete.
    const Case cases[] = {
        { "not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", QStringLiteral("Invalid response") },
        { "closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part",
          QStringLiteral("The network connection was lost.") },
        { "closed before answering", "", QStringLiteral("The network connection was lost.") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.reply);
        const auto response = forwardOne(request(QStringLiteral("/")));
        EXPECT_EQ(response.statusCode, 0);
        EXPECT_EQ(response.error, c.error);
    }

    // Nothing comes back at all now, so the fixture's idle limit of 1500 ms ends the request.
    server.setSilent(true);
    const auto response = forwardOne(request(QStringLiteral("/slow")));
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_EQ(response.error, QStringLiteral("The request timed out."));
}

// A response body is held whole before it goes out; one past the bound is refused with
// status 0 however it is framed, as soon as its size shows, and one at the bound passes.
TEST_F(HttpForwardingTest, ResponsesPastTheBoundAreRefused)
{
    PortProxy::Options options;
    options.maxResponseBody = 1024 * 1024;
    // Takes the place of the fixture's proxy, so its shortened idle limit does not apply in this
    // test.
    proxy = std::make_unique<PortProxy>(options);
    const QByteArray atBound(1024 * 1024, 'a');
    const QByteArray past = atBound + 'b';
    QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Cuts the 1048577 bytes into 16 pieces of 65536 and a last one of 1 byte. Chunk sizes are
    // written in hexadecimal, so the full pieces are announced as 10000.
    for (qsizetype sent = 0; sent < past.size(); sent += 65536) {
        const QByteArray piece = past.mid(sent, 65536);
        chunked += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray reply;
    };
    // The first two can be refused by the announced length; the second sends no body at all, and
    // its length does not fit 32 bits. The other two announce nothing, so the proxy has to count
    // while it reads and stop once more than 1048576 bytes have come.
    const Case cases[] = {
        { "announced by its length", LocalHttpServer::response(200, past) },
        { "announced, but only the head sent", "HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n" },
        { "in chunks", chunked },
        { "until the connection closes", "HTTP/1.1 200 OK\r\n\r\n" + past },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.reply);
        const auto response = forwardOne(request(QStringLiteral("/huge")));
        EXPECT_EQ(response.statusCode, 0);
        EXPECT_EQ(response.error, QStringLiteral("Response too large (over 1 MiB)"));
        EXPECT_FALSE(response.body);
    }

    // Random bytes do not compress: the body goes out as it is, in chunks.
    const QByteArray random = randomBytes(atBound.size());
    serve(LocalHttpServer::response(200, random, { { "Content-Type", "application/octet-stream" } }));
    // Uses forward and not forwardOne because 1 MiB takes several messages: at 262144 bytes each,
    // four when uncompressed.
    const auto chunks = forward(request(QStringLiteral("/at-bound")));
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().statusCode, 200);
    QByteArray body;
    for (const auto& chunk : chunks)
        body += chunk.body.value_or(QByteArray());
    // The pieces are joined first, since a compressed body is one stream cut into chunks and a
    // single chunk cannot be unpacked alone.
    if (chunks.front().headers.contains(QStringLiteral("X-Tovan-Encoding")))
        body = inflateRaw(body);
    EXPECT_EQ(body, random);
}

// A development server's login flow: its pages need the session cookie and send a phone
// without one to /login, whose form posts back, sets the cookie and sends it on.
QByteArray loginFlow(const LocalHttpServer::Request& r)
{
    const auto cookies = r.values("Cookie");
    // A request without cookies gives an empty value, which fails the session check below and
    // leads to the login page.
    const QByteArray cookie = cookies.empty() ? QByteArray() : cookies.front();
    if (r.target == "/login" && r.method == "GET")
        return LocalHttpServer::response(200, "<form>sign in</form>");
    if (r.target == "/login" && r.method == "POST") {
        // Also proves that the form's body reached the server unchanged.
        if (r.body != "user=dev")
            return LocalHttpServer::response(401, "who?");
        return LocalHttpServer::response(303, "",
                                         { { "Location", "/dashboard" },
                                           { "Set-Cookie", "session=s3cr3t; Path=/; HttpOnly" },
                                           { "Set-Cookie", "theme=dark; Path=/; Max-Age=3600" } });
    }
    if (!cookie.contains("session=s3cr3t"))
        return LocalHttpServer::response(302, "", { { "Location", "/login" } });
    // Repeats the Cookie field in the body, so a test can read its exact content and order from
    // the phone's side.
    return LocalHttpServer::response(200, "welcome; cookies " + cookie);
}

TEST_F(HttpForwardingTest, LoginFlowWorksAndEachDeviceKeepsItsOwnCookies)
{
    server.setHandler(loginFlow);
    // With a device id the proxy keeps cookies between requests, in a jar for that id.
    const QString device = QStringLiteral("PHONE-A");

    // Not signed in: the redirect to the form is followed on the host.
    auto response = forwardOne(request(QStringLiteral("/dashboard")), device);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, QByteArray("<form>sign in</form>"));
    // One request from the phone became two at the server: /dashboard and then /login.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/login");

    // Signing in: the 303 turns the POST into a GET of the dashboard, which gets both
    // cookies the answer set.
    auto signIn = request(QStringLiteral("/login"), QStringLiteral("POST"));
    signIn.headers = { { QStringLiteral("Content-Type"), QStringLiteral("application/x-www-form-urlencoded") } };
    signIn.body = QByteArray("user=dev");
    response = forwardOne(signIn, device);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, QByteArray("welcome; cookies session=s3cr3t; theme=dark"));
    // The two from before plus the POST and the GET that followed it; index 3 is that GET.
    ASSERT_EQ(server.requests().size(), 4u);
    const auto& dashboard = server.requests()[3];
    EXPECT_EQ(dashboard.method, "GET");
    // The form data went with the POST, and neither it nor the fields that describe it may appear
    // on the GET.
    EXPECT_TRUE(dashboard.body.isEmpty());
    EXPECT_TRUE(dashboard.values("Content-Type").empty());
    EXPECT_TRUE(dashboard.values("Content-Length").empty());

    // Later requests of the device carry the session; a Cookie the phone sends itself is
    // kept, its names winning over the jar's.
    auto later = request(QStringLiteral("/dashboard"));
    later.headers = { { QStringLiteral("Cookie"), QStringLiteral("theme=light; lang=de") } };
    response = forwardOne(later, device);
    // The phone's own cookies come first, as it wrote them. From the jar only session is added,
    // because theme is already there with the phone's value light.
    EXPECT_EQ(response.body, QByteArray("welcome; cookies theme=light; lang=de; session=s3cr3t"));

    // Another device has a jar of its own, and a device no longer paired loses its jar.
    response = forwardOne(request(QStringLiteral("/dashboard")), QStringLiteral("PHONE-B"));
    EXPECT_EQ(response.body, QByteArray("<form>sign in</form>"));
    // PHONE-A is not on the list, so its jar is dropped and its next request is sent to the form
    // again although it had signed in.
    proxy->keepCookiesOnlyOf({ QStringLiteral("PHONE-B") });
    response = forwardOne(request(QStringLiteral("/dashboard")), device);
    EXPECT_EQ(response.body, QByteArray("<form>sign in</form>"));
}

// A redirect is followed only to this computer's loopback over plain HTTP; the host never
// fetches from anywhere else, and the phone gets such a redirect as it came.
TEST_F(HttpForwardingTest, RedirectsAreFollowedWithinTheLoopbackOnly)
{
    // Stands for a second program on the same computer, reached through another port.
    LocalHttpServer other;
    other.setHandler([](const LocalHttpServer::Request& r) {
        return LocalHttpServer::response(200, "other server at " + r.target);
    });
    const QByteArray otherPort = QByteArray::number(other.port());
    struct Case {
        const char* name;
        QByteArray location;
        QByteArray otherTarget; // empty: not followed
        QByteArray otherHost;
    };
    const Case cases[] = {
        { "another port, by name", "http://localhost:" + otherPort + "/app", "/app", "localhost:" + otherPort },
        { "another port, by address, fragment dropped", "http://127.0.0.1:" + otherPort + "/x?y=1#top", "/x?y=1",
          "127.0.0.1:" + otherPort },
        { "relative to the page", "next?step=2", "", "" },
        { "another host", "http://example.com/login", "", "" },
        { "another host, scheme-relative", "//example.com/login", "", "" },
        { "TLS", "https://127.0.0.1:" + otherPort + "/", "", "" },
        { "another loopback address", "http://127.0.0.2:" + otherPort + "/", "", "" },
        { "credentials naming another host", "http://127.0.0.1:" + otherPort + "@example.com/", "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second server lives through all cases, so its requests are compared with the count
        // before this one.
        const std::size_t otherBefore = other.requests().size();
        server.setHandler([&c](const LocalHttpServer::Request& r) {
            // The relative case lands on this server again.
            if (r.target.startsWith("/app/next"))
                return LocalHttpServer::response(200, "same server at " + r.target);
            return LocalHttpServer::response(302, "moved", { { "Location", c.location } });
        });
        const auto response = forwardOne(request(QStringLiteral("/app/page")));
        if (!c.otherTarget.isEmpty()) {
            EXPECT_EQ(response.statusCode, 200);
            EXPECT_EQ(response.body, "other server at " + c.otherTarget);
            ASSERT_EQ(other.requests().size(), otherBefore + 1);
            EXPECT_EQ(other.requests().back().target, c.otherTarget);
            EXPECT_EQ(other.requests().back().values("Host"), std::vector<QByteArray> { c.otherHost });
        } else if (QByteArrayView(c.location).startsWith("next")) {
            EXPECT_EQ(response.statusCode, 200);
            EXPECT_EQ(response.body, QByteArray("same server at /app/next?step=2"));
        } else {
            // The TLS and credentials cases carry this server's port, so an unchanged count shows
            // that the redirect was not followed there by mistake.
            EXPECT_EQ(other.requests().size(), otherBefore);
            EXPECT_EQ(response.statusCode, 302);
            EXPECT_EQ(response.body, QByteArray("moved"));
            EXPECT_EQ(response.headers.at(QStringLiteral("Location")), QString::fromUtf8(c.location));
        }
    }
}

// As browsers do: 303 asks for a GET (HEAD stays HEAD), 301 and 302 turn only a POST into
// one, 307 and 308 repeat the request with its body; what authorizes the request stays
// with the server it was meant for.
TEST_F(HttpForwardingTest, RedirectsKeepOrChangeTheMethodAsBrowsersDo)
{
    LocalHttpServer other;
    struct Case {
        int status;
        const char* method;
        bool otherPort;
        const char* expectedMethod;
        bool bodyKept;
    };
    // The 302 cases differ only in the method: POST becomes GET and loses its body, PUT stays and
    // keeps it. The last two go to the other port, which changes neither the method nor the body,
    // only what happens to Authorization.
    const Case cases[] = {
        { 301, "POST", false, "GET", false },  { 302, "POST", false, "GET", false },
        { 302, "PUT", false, "PUT", true },    { 303, "PUT", false, "GET", false },
        { 303, "HEAD", false, "HEAD", false }, { 307, "POST", false, "POST", true },
        { 308, "PUT", true, "PUT", true },     { 307, "DELETE", true, "DELETE", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method + (c.otherPort ? " to another port" : ""));
        // The server on which the followed request should arrive.
        LocalHttpServer& target = c.otherPort ? other : server;
        const QByteArray location
            = c.otherPort ? "http://127.0.0.1:" + QByteArray::number(other.port()) + "/moved" : QByteArray("/moved");
        // Both servers use it, so whichever one the redirect names answers /moved with 200, and
        // any other target gives the redirect.
        const auto handler = [&](const LocalHttpServer::Request& r) {
            if (r.target == "/moved")
                return LocalHttpServer::response(200, "arrived");
            return LocalHttpServer::response(c.status, "", { { "Location", location } });
        };
        server.setHandler(handler);
        other.setHandler(handler);
        const std::size_t before = target.requests().size();
        auto r = request(QStringLiteral("/form"), QString::fromLatin1(c.method));
        // Compared as a QByteArrayView because == on two const char* would compare addresses.
        if (QByteArrayView(c.method) != "HEAD")
            r.body = QByteArray("payload");
        r.headers = { { QStringLiteral("Content-Type"), QStringLiteral("text/plain") },
                      { QStringLiteral("Authorization"), QStringLiteral("Bearer phone-token") } };
        EXPECT_EQ(forwardOne(r).statusCode, 200);
        // On the same server both the first request and the followed one count, which makes two;
        // the other server sees only the followed one.
        ASSERT_EQ(target.requests().size(), before + (c.otherPort ? 1 : 2));
        const auto& moved = target.requests().back();
        EXPECT_EQ(moved.target, "/moved");
        EXPECT_EQ(moved.method, c.expectedMethod);
        EXPECT_EQ(moved.body, c.bodyKept ? QByteArray("payload") : QByteArray());
        // The fields about the body go with it when the method changes.
        EXPECT_EQ(moved.values("Content-Type").empty(), QByteArrayView(c.expectedMethod) != c.method);
        // Another port is another server, so the token is withheld there; on the same server it is
        // sent again.
        EXPECT_EQ(moved.values("Authorization").empty(), c.otherPort);
    }
}

TEST_F(HttpForwardingTest, TenRedirectsAreFollowedAndTheEleventhHandedBack)
{
    server.setHandler([](const LocalHttpServer::Request& r) {
        // Each answer points to the next number, hop=0 to hop=1 and so on, so the chain has no end
        // of its own and only the proxy's limit stops it.
        const int hop = r.target.mid(r.target.indexOf('=') + 1).toInt();
        return LocalHttpServer::response(307, "", { { "Location", "/loop?hop=" + QByteArray::number(hop + 1) } });
    });
    const auto response = forwardOne(request(QStringLiteral("/loop?hop=0")));
    EXPECT_EQ(response.statusCode, 307);
    // The answer to hop=10 names hop=11. It is no longer followed and reaches the phone as an
    // ordinary 307.
    EXPECT_EQ(response.headers.at(QStringLiteral("Location")), QStringLiteral("/loop?hop=11"));
    // The first request and ten followed ones, hop=0 to hop=10, make 11.
    ASSERT_EQ(server.requests().size(), std::size_t(HttpForward::kMaxRedirects + 1));
    EXPECT_EQ(server.requests().back().target, "/loop?hop=10");
}

// Fields about one connection end at it: the phone's do not reach the local server, and
// the local server's do not reach the phone, those a Connection field names included.
TEST_F(HttpForwardingTest, HopByHopFieldsPassInNeitherDirection)
{
    // X-Server-Hop is an ordinary name that belongs to this connection only because the Connection
    // field lists it. The body is chunked so that Transfer-Encoding has to be acted on as well as
    // removed.
    serve("HTTP/1.1 200 OK\r\nConnection: close, X-Server-Hop\r\nX-Server-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
          "Proxy-Connection: keep-alive\r\nUpgrade: h2c\r\nTE: trailers\r\nTransfer-Encoding: chunked\r\n"
          "X-End-To-End: kept\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    auto r = request(QStringLiteral("/"));
    // The phone's side mirrors the server's: X-Phone-Hop is dropped because Connection names it,
    // and X-End-To-End shows that other fields still pass.
    r.headers = { { QStringLiteral("Connection"), QStringLiteral("keep-alive, X-Phone-Hop") },
                  { QStringLiteral("X-Phone-Hop"), QStringLiteral("1") },
                  { QStringLiteral("Keep-Alive"), QStringLiteral("timeout=5") },
                  { QStringLiteral("Proxy-Connection"), QStringLiteral("keep-alive") },
                  { QStringLiteral("TE"), QStringLiteral("trailers") },
                  { QStringLiteral("Upgrade"), QStringLiteral("h2c") },
                  { QStringLiteral("X-End-To-End"), QStringLiteral("kept") } };
    const auto response = forwardOne(r);
    EXPECT_EQ(response.body, QByteArray("hello"));
    // Compares the whole map, so any connection field that slipped through would fail here even if
    // it is not named in the test.
    EXPECT_EQ(response.headers, (HeaderMap { { QStringLiteral("X-End-To-End"), QStringLiteral("kept") } }));

    ASSERT_EQ(server.requests().size(), 1u);
    const auto& seen = server.requests().front();
    for (const char* name : { "X-Phone-Hop", "Keep-Alive", "Proxy-Connection", "TE", "Upgrade" })
        EXPECT_TRUE(seen.values(name).empty()) << name;
    // The phone's value is replaced by the proxy's own and not merged with it.
    EXPECT_EQ(seen.values("Connection"), std::vector<QByteArray> { "close" });
    EXPECT_EQ(seen.values("X-End-To-End"), std::vector<QByteArray> { "kept" });
}

} // namespace
} // namespace tovan
