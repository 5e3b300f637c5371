#include "platform/AddressWatcher.h"
#include "server/ConnectionAdmission.h"
#include "support/BlockingWebSocket.h"
#include "support/PrivateLan.h"
#include "support/ServerTest.h"
#include "support/UnpairedChurn.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using namespace tovan;
using test::PrivateLan;
using test::UnpairedChurn;

namespace {

// Runs the event loop until `done` holds (checked on every turn) or the deadline passes:
// the host answers as it would, not between the sleeps of a polling wait.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    QEventLoop loop;
    QTimer check;
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(deadline, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    return done();
}

// The host on a home network of its own: a device that floods it from the phone's
// neighbourhood (the phone's IPv6 /64, the link-local prefix, its IPv4 subnet, even its
// own address behind one NAT) must not keep the phone out.
class HomeNetworkTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        std::string whyNot;
        lan = PrivateLan::create(whyNot);
        if (!lan)
            GTEST_SKIP() << "no private network here: " << whyNot;
        // The server listens, and reads its interfaces, inside the host's namespace.
        inHost.emplace(lan->enterHost());
        startServer();
    }

    void TearDown() override
    {
        if (server)
            server->stop();
        inHost.reset();
    }

    std::unique_ptr<PrivateLan> lan;
    std::optional<PrivateLan::Inside> inHost;
};

struct Neighbourhood {
    const char* name;
    const char* phone;
    const char* flooder;
    const char* host;
};

// A flooder as fast as the host lets it (connections that never start TLS, that stop after
// the upgrade, that send made-up handshakes, in turn), beside a paired phone that
// reconnects again and again: every one of the phone's connections is answered accepted.
TEST_F(HomeNetworkTest, AFlooderBesideThePhoneKeepsItOutOfNothing)
{
    const Neighbourhood cases[] = {
        { "the phone's IPv6 /64", PrivateLan::kPhoneIpv6, PrivateLan::kNeighbourIpv6, PrivateLan::kHostIpv6 },
        { "link-local", PrivateLan::kPhoneLinkLocal, PrivateLan::kNeighbourLinkLocal, PrivateLan::kHostLinkLocal },
        { "the phone's IPv4 subnet", PrivateLan::kPhoneIpv4, PrivateLan::kNeighbourIpv4, PrivateLan::kHostIpv4 },
        { "the phone's own IPv4 address", PrivateLan::kPhoneIpv4, PrivateLan::kPhoneIpv4, PrivateLan::kHostIpv4 },
    };
    const quint16 port = *server->port();
    constexpr int kReconnects = 20;
    for (const Neighbourhood& c : cases) {
        SCOPED_TRACE(c.name);
        UnpairedChurn flood([&](std::uint64_t) { return lan->connect(c.flooder, c.host, port, 2); },
                            UnpairedChurn::Behaviour::mixed);
        ASSERT_TRUE(runUntil([&] { return flood.opened() + flood.refused() >= 300; }, 30s))
            << "the flooder got nowhere: " << flood.opened() << " opened";

        std::atomic<int> answered = 0, accepted = 0;
        std::atomic<bool> done = false;
        std::vector<qint64> took;
        std::thread phone([&] {
            for (int i = 0; i < kReconnects; ++i) {
                QElapsedTimer clock;
                clock.start();
                test::BlockingWebSocket connection(lan->connect(c.phone, c.host, port, 5));
                const std::optional<bool> answer = connection.connectAsPhone(kPairedPhone);
                took.push_back(clock.elapsed());
                answered += answer.has_value();
                accepted += answer.value_or(false);
                std::this_thread::sleep_for(20ms);
            }
            done = true;
        });
        const bool finished = runUntil([&] { return done.load(); }, 4min);
        phone.join();
        ASSERT_TRUE(finished);
        std::sort(took.begin(), took.end());
        std::printf("[ %s ] %d of %d accepted; connect to answer: median %lld ms, max %lld ms; flooder %d opened, "
                    "%d refused\n",
                    c.name, accepted.load(), kReconnects, static_cast<long long>(took[took.size() / 2]),
                    static_cast<long long>(took.back()), flood.opened(), flood.refused());
        EXPECT_EQ(accepted, kReconnects) << answered << " answered";
        EXPECT_GT(flood.opened(), 0);
    }
}

// A prefix the host's link gains while it runs (a new router advertisement) counts as its
// own link as soon as the kernel says so: its devices are told apart by their addresses.
TEST_F(HomeNetworkTest, APrefixTheHostGainsIsItsLinkAtOnce)
{
    SourceClassifier sources;
    sources.refresh();
    AddressWatcher addresses;
    ASSERT_TRUE(addresses.isWatching());
    QObject::connect(&addresses, &AddressWatcher::changed, &addresses, [&] { sources.refresh(); });
    const QHostAddress phone(QStringLiteral("2001:db8:38:1::a")), neighbour(QStringLiteral("2001:db8:38:1::66"));
    EXPECT_EQ(sources.sourceOf(phone), sources.sourceOf(neighbour)) << "a /64 beyond the host's links is one source";
    ASSERT_TRUE(lan->addHostAddress("2001:db8:38:1::1/64"));
    EXPECT_TRUE(runUntil([&] { return sources.sourceOf(phone) != sources.sourceOf(neighbour); }, 5s));
}

} // namespace
