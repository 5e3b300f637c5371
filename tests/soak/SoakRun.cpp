// The soak run: the real headless host, reached directly and through a relay that drops
// the host's registrations every few seconds, by phones that pair, work, close, vanish
// without a word and come back, at random. A separate phone pings all along.
//
// At the end every phone comes back: its pairing must still be known, its terminal session
// must resume (with what the shell printed while it was away), and the relay must reach
// the host again. The memory the host wrote and its descriptors, measured in the same quiet
// state after the warm-up and at the end, must agree within a small margin. Prints the
// figures; exits 1 on any loss or error.
//
//   build/bin/tovan-soak                   # three minutes
//   build/bin/tovan-soak --seconds 3600    # an hour
//   build/bin/tovan-soak --seed 7 --phones 8 --host-log /tmp/host.log
#include "shared/ControlMessages.h"
#include "shared/TerminalMessages.h"
#include "shared/UuidText.h"
#include "support/FakeRelay.h"
#include "support/TcpProxy.h"
#include "support/TestPhoneClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tovan;
using namespace std::chrono_literals;
using test::FakeRelay;
using test::TcpProxy;
using test::TestPhoneClient;

struct Options {
    int seconds = 180;
    int phones = 6;
    unsigned seed = std::random_device {}();
    QString hostLog;
    QString server = QStringLiteral(TOVAN_SERVER_BINARY);
};

Options parseOptions(const QStringList& arguments)
{
    Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const QString value = i + 1 < arguments.size() ? arguments[i + 1] : QString();
        bool valid = true;
        if (argument == u"--seconds")
            options.seconds = value.toInt(&valid);
        else if (argument == u"--phones")
            options.phones = value.toInt(&valid);
        else if (argument == u"--seed")
            options.seed = value.toUInt(&valid);
        else if (argument == u"--host-log")
            options.hostLog = value;
        else if (argument == u"--server")
            options.server = value;
        else
            valid = false;
        if (!valid || value.isEmpty()) {
            std::fprintf(stderr,
                         "usage: tovan-soak [--seconds 180] [--phones 6] [--seed N] [--host-log FILE]\n"
                         "                  [--server PATH-OF-tovan-server]\n");
            std::exit(2);
        }
        ++i;
    }
    return options;
}

// ---------------------------------------------------------------------------------------
// The host, as a user runs it

struct HostFigures {
    // What the host wrote: heap, stacks, its data. The clean pages of its code and libraries
    // count as private only while no other program maps them, so they come and go with
    // whatever else runs on the machine.
    double dirtyMiB = 0;
    int descriptors = 0;
};

class Host {
public:
    Host(const FakeRelay& relay, const QString& log, const QString& program)
        : m_program(program)
        , m_log(log.isEmpty() ? m_home.filePath(QStringLiteral("host.log")) : log)
    {
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("HOME"), m_home.path());
        m_environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
        m_environment.remove(QStringLiteral("XDG_DATA_HOME"));
        m_environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        m_environment.insert(QStringLiteral("TOVAN_RELAY_ISSUANCE_API_KEY"), FakeRelay::kIssuanceKey);
        m_environment.insert(QStringLiteral("TOVAN_RELAY_URL"), relay.baseURL());
        m_environment.insert(QStringLiteral("TOVAN_RELAY_WS_URL"), relay.webSocketURL());
        m_environment.insert(QStringLiteral("TOVAN_RELAY_CA_FILE"), relay.authority().caFile);
        m_process.setProcessEnvironment(m_environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_log);
        m_process.start(m_program, { QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") });
    }

    ~Host()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }

    QString log() const
    {
        QFile file(m_log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString logPath() const { return m_log; }
    // Leaves the host's home (its store, settings and log) for a look after a failure.
    void keepHome() { m_home.setAutoRemove(false); }

    quint16 waitForPort()
    {
        static const QRegularExpression listening(QStringLiteral("TovanServer listening on port (\\d+)"));
        QRegularExpressionMatch match;
        m_process.waitForStarted(10000);
        (void)QTest::qWaitFor([&] { return (match = listening.match(log())).hasMatch() || !running(); }, 20000);
        return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }

    bool running() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }

    HostFigures figures() const
    {
        HostFigures figures;
        const std::string proc = "/proc/" + std::to_string(pid());
        std::ifstream rollup(proc + "/smaps_rollup");
        std::string key, value, unit;
        double kib = 0;
        while (rollup >> key >> value >> unit)
            if (key == "Private_Dirty:")
                kib += std::stod(value);
        figures.dirtyMiB = kib / 1024.0;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(proc + "/fd", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++figures.descriptors;
        return figures;
    }

    // A command of the program against this host ("status", "devices"); its output.
    QString command(const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(m_program, arguments);
        (void)QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 15000);
        return QString::fromUtf8(process.readAll());
    }

    // How many phones the host counts as connected, from its own status.
    std::optional<int> connectedCount()
    {
        static const QRegularExpression connected(QStringLiteral("Connected: (\\d+)"));
        const auto match = connected.match(command({ QStringLiteral("status") }));
        return match.hasMatch() ? std::optional<int>(match.captured(1).toInt()) : std::nullopt;
    }

    // Starts `tovan-server pair` and returns it with the code it shows.
    std::pair<std::unique_ptr<QProcess>, QString> startPairing()
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(m_program, { QStringLiteral("pair") });
        static const QRegularExpression codeLine(QStringLiteral("Pairing code: (\\d{6})"));
        QString output;
        QRegularExpressionMatch match;
        (void)QTest::qWaitFor(
            [&] {
                output += QString::fromUtf8(process->readAll());
                return (match = codeLine.match(output)).hasMatch() || process->state() == QProcess::NotRunning;
            },
            15000);
        return { std::move(process), match.hasMatch() ? match.captured(1) : QString() };
    }

private:
    const QString m_program;
    QTemporaryDir m_home;
    QString m_log;
    QProcessEnvironment m_environment;
    QProcess m_process;
};

// ---------------------------------------------------------------------------------------
// Phones

// Collects a session's terminal output until it contains `needle`.
bool awaitOutput(TestPhoneClient& phone, const QString& sessionId, const QByteArray& needle,
                 std::chrono::milliseconds deadline = 15s)
{
    QByteArray output;
    return QTest::qWaitFor(
               [&] {
                   while (auto message = phone.awaitMessage(TerminalType::output, 0ms)) {
                       const auto record = MessageEncoding::decode<TerminalOutputPayload>(message->payload);
                       if (record && record->sessionId == sessionId)
                           output += record->data;
                   }
                   return output.contains(needle) || !phone.isConnected();
               },
               int(deadline.count()))
        && output.contains(needle);
}

struct Phone {
    explicit Phone(QString id)
        : deviceId(std::move(id))
    {
    }

    QString deviceId;
    QString sessionId = newUuidText();
    std::optional<QString> relayToken;
    bool paired = false;
    enum class Link { none, direct, relay } link = Link::none;
    std::unique_ptr<TcpProxy> proxy;
    std::unique_ptr<TestPhoneClient> client;
    int counter = 0;
    // Drops of this phone's relay registration counted when it last connected through the
    // relay: any later one cut its bridge, whenever it came.
    int relayDropsAtConnect = 0;
    // Printed by the shell after the phone left; the next resume must replay it.
    QByteArray awayMarker;
};

// A phone that vanished: its connection frozen in both directions, kept open until the host
// gave up on it (or the run ends).
struct Ghost {
    std::unique_ptr<TcpProxy> proxy;
    std::unique_ptr<TestPhoneClient> client;
    QElapsedTimer since;
};

// A phone that only pings, from a thread of its own (the driver's waits poll every 10 ms
// and would blur the figure); it counts pings left unanswered for 5 s.
class LivePinger : public QObject {
public:
    LivePinger(quint16 port, QString deviceId)
        : m_port(port)
        , m_deviceId(std::move(deviceId))
    {
    }

    // On its thread.
    void start()
    {
        m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_socket->setSslConfiguration(tls);
        m_timer = new QTimer(this);
        m_timer->setInterval(250);
        connect(m_socket, &QWebSocket::connected, this, [this] {
            m_socket->sendTextMessage(QString::fromUtf8(
                *MessageEncoding::encodeWrapped(MessageChannel::control, ControlType::handshakeRequest,
                                                HandshakeRequest { QStringLiteral("0.1.0"), m_deviceId })));
        });
        connect(m_socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) { onText(text); });
        connect(m_socket, &QWebSocket::disconnected, this, [this] {
            const std::lock_guard lock(m_mutex);
            m_lost = true;
        });
        connect(m_timer, &QTimer::timeout, this, [this] { ping(); });
        m_socket->open(QUrl(QStringLiteral("wss://127.0.0.1:%1").arg(m_port)));
    }

    struct Figures {
        std::vector<double> milliseconds;
        int unanswered = 0;
        bool accepted = false;
        bool lost = false;
    };
    Figures figures() const
    {
        const std::lock_guard lock(m_mutex);
        return { m_milliseconds, m_unanswered, m_accepted, m_lost };
    }

private:
    void onText(const QString& text)
    {
        const auto message = MessageEncoding::decodeWrapped(text.toUtf8());
        if (!message)
            return;
        if (message->type == QString::fromUtf8(ControlType::handshakeResponse)) {
            const auto response = MessageEncoding::decode<HandshakeResponse>(message->payload);
            const std::lock_guard lock(m_mutex);
            m_accepted = response && response->accepted;
            if (m_accepted)
                m_timer->start();
        } else if (message->type == QString::fromUtf8(ControlType::appPong)) {
            const auto pong = MessageEncoding::decode<AppPong>(message->payload);
            if (pong && pong->seq == m_seq && m_sent.isValid()) {
                const std::lock_guard lock(m_mutex);
                m_milliseconds.push_back(double(m_sent.nsecsElapsed()) / 1e6);
                m_sent.invalidate();
            }
        }
    }

    void ping()
    {
        if (m_sent.isValid()) {
            if (m_sent.elapsed() < 5000)
                return;
            const std::lock_guard lock(m_mutex);
            ++m_unanswered;
        }
        m_socket->sendTextMessage(QString::fromUtf8(
            *MessageEncoding::encodeWrapped(MessageChannel::control, ControlType::appPing, AppPing { ++m_seq })));
        m_sent.start();
    }

    const quint16 m_port;
    const QString m_deviceId;
    QWebSocket* m_socket = nullptr;
    QTimer* m_timer = nullptr;
    std::uint64_t m_seq = 0;
    QElapsedTimer m_sent;
    mutable std::mutex m_mutex;
    std::vector<double> m_milliseconds;
    int m_unanswered = 0;
    bool m_accepted = false;
    bool m_lost = false;
};

class Soak {
public:
    Soak(const Options& options, FakeRelay& relay, Host& host, quint16 port)
        : m_options(options)
        , m_relay(relay)
        , m_host(host)
        , m_port(port)
        , m_random(options.seed)
    {
        for (int i = 0; i < options.phones; ++i)
            m_phones.emplace_back(QStringLiteral("SOAK-PHONE-%1").arg(i + 1));
        m_dropTimer.setSingleShot(true);
        QObject::connect(&m_dropTimer, &QTimer::timeout, &m_dropTimer, [this] { dropARegistration(); });
        m_sampler.setInterval(1000);
        QObject::connect(&m_sampler, &QTimer::timeout, &m_sampler, [this] { sample(); });
    }

    int run()
    {
        std::printf("seed %u, %d phones, %d s; host pid %lld on port %u, log %s\n", m_options.seed, m_options.phones,
                    m_options.seconds, m_host.pid(), m_port, qPrintable(m_host.logPath()));
        const HostFigures launched = m_host.figures();
        m_sampler.start();
        if (!startLivePhone())
            return finish(launched, {}, {});

        // Warm-up: every phone pairs, opens its session, and leaves cleanly.
        for (Phone& phone : m_phones) {
            if (!pair(phone))
                return finish(launched, {}, {});
            work(phone);
            leave(phone, Leave::close);
        }
        const std::optional<HostFigures> baseline = quietFigures();

        // Random life, with the relay dropping registrations every few seconds.
        scheduleDrop();
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < m_options.seconds * 1000LL && m_host.running()) {
            Phone& phone = m_phones[pick(m_phones.size())];
            step(phone);
            reapGhosts(60s);
            QTest::qWait(int(pick(400)) + 20);
        }
        m_dropTimer.stop();

        // Everyone comes back.
        for (Phone& phone : m_phones) {
            noticeLostLink(phone);
            if (phone.link != Phone::Link::none)
                leave(phone, Leave::close);
        }
        comeBackAndCheck();
        const std::optional<HostFigures> end = quietFigures();
        return finish(launched, baseline, end);
    }

private:
    enum class Leave { close, abort, vanish };

    std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(m_random); }

    void error(const Phone* phone, const QString& what)
    {
        const QString line = (phone ? phone->deviceId + QStringLiteral(": ") : QString()) + what;
        std::fprintf(stderr, "ERROR %s\n", qPrintable(line));
        m_errors << line;
    }

    // One random thing a phone does next.
    void step(Phone& phone)
    {
        noticeLostLink(phone);
        if (phone.link == Phone::Link::none) {
            const bool viaRelay = phone.relayToken && pick(3) == 0;
            connectPhone(phone, viaRelay);
            return;
        }
        switch (pick(6)) {
        case 0:
            leave(phone, Leave::close);
            break;
        case 1:
            leave(phone, Leave::abort);
            break;
        case 2:
            leave(phone, phone.link == Phone::Link::direct ? Leave::vanish : Leave::abort);
            break;
        default:
            work(phone);
        }
    }

    // A link that closed while the phone was idle: only the relay cuts a phone off without
    // being asked.
    void noticeLostLink(Phone& phone)
    {
        if (phone.link == Phone::Link::none || phone.client->isConnected())
            return;
        if (phone.link != Phone::Link::relay)
            error(&phone, QStringLiteral("the direct connection closed by itself"));
        else
            ++m_relayCuts;
        phone.link = Phone::Link::none;
        phone.client.reset();
        phone.proxy.reset();
    }

    // Runs `action`; on a relay link, a failure once the relay dropped the phone's
    // registration is the relay's doing, not the host's.
    // `action` says what went wrong, or nothing.
    bool onLink(Phone& phone, const std::function<QString()>& action)
    {
        const bool viaRelay = phone.link == Phone::Link::relay;
        const QString failure = action();
        if (failure.isEmpty())
            return true;
        if (viaRelay && (relayCutSinceConnect(phone) || !phone.client->isConnected())) {
            ++m_relayCuts;
        } else {
            error(&phone, failure + (viaRelay ? QStringLiteral(" (through the relay)") : QString()));
        }
        phone.link = Phone::Link::none;
        phone.client.reset();
        phone.proxy.reset();
        return false;
    }

    bool pair(Phone& phone)
    {
        auto [pairing, code] = m_host.startPairing();
        if (code.isEmpty()) {
            error(&phone, QStringLiteral("`tovan-server pair` showed no code"));
            return false;
        }
        phone.proxy = std::make_unique<TcpProxy>(m_port);
        phone.client = std::make_unique<TestPhoneClient>();
        if (!phone.client->connectTo(phone.proxy->port(), 10s)) {
            error(&phone, QStringLiteral("cannot connect to pair"));
            return false;
        }
        phone.link = Phone::Link::direct;
        phone.client->send(MessageChannel::control, ControlType::pairingRequest,
                           PairingRequest { code, phone.deviceId });
        const auto response = phone.client->awaitRecord<PairingResponse>(ControlType::pairingResponse, 10s);
        if (!response || !response->success) {
            error(&phone, QStringLiteral("pairing refused"));
            return false;
        }
        phone.client->send(MessageChannel::control, ControlType::pairingCertificateExchange,
                           PairingCertificateExchange { "soak-phone-certificate" });
        const auto complete = phone.client->awaitRecord<PairingComplete>(ControlType::pairingComplete, 20s);
        if (!complete) {
            error(&phone, QStringLiteral("no pairing_complete"));
            return false;
        }
        phone.relayToken = complete->relayToken;
        // The relay token follows on its own when it was not ready in time.
        if (!phone.relayToken) {
            if (const auto update = phone.client->awaitRecord<RelayTokenUpdate>(ControlType::relayToken, 30s))
                phone.relayToken = update->relayToken;
            else
                error(&phone, QStringLiteral("paired without a relay token"));
        }
        (void)QTest::qWaitFor([&] { return pairing->state() == QProcess::NotRunning; }, 15000);
        phone.paired = true;
        ++m_pairings;

        phone.client->send(MessageChannel::terminal, TerminalType::create,
                           TerminalCreate { phone.sessionId, std::nullopt });
        const auto created = phone.client->awaitRecord<TerminalCreateResponse>(TerminalType::createResponse, 10s);
        if (!created || !created->success) {
            error(&phone, QStringLiteral("terminal_create failed"));
            return false;
        }
        return true;
    }

    bool connectPhone(Phone& phone, bool viaRelay)
    {
        phone.client = std::make_unique<TestPhoneClient>();
        phone.link = viaRelay ? Phone::Link::relay : Phone::Link::direct;
        return onLink(phone, [&]() -> QString {
            bool connected = false;
            if (viaRelay) {
                phone.relayDropsAtConnect = relayDrops(phone);
                // Connect only to a registration that is there; it may still go any moment.
                connected = m_relay.openRegistration(*phone.relayToken, 10s)
                    && phone.client->connectTo(m_relay.phoneURL(*phone.relayToken), 10s);
            } else {
                phone.proxy = std::make_unique<TcpProxy>(m_port);
                connected = phone.client->connectTo(phone.proxy->port(), 10s);
            }
            if (!connected)
                return QStringLiteral("cannot connect");
            phone.client->send(MessageChannel::control, ControlType::handshakeRequest,
                               HandshakeRequest { QStringLiteral("0.1.0"), phone.deviceId });
            const auto handshake = phone.client->awaitRecord<HandshakeResponse>(ControlType::handshakeResponse, 10s);
            if (!handshake)
                return QStringLiteral("no handshake_response");
            if (!handshake->accepted)
                return QStringLiteral("a paired phone was not accepted");
            phone.client->send(MessageChannel::terminal, TerminalType::resume, TerminalResume { phone.sessionId });
            const auto resumed = phone.client->awaitRecord<TerminalCreateResponse>(TerminalType::createResponse, 10s);
            if (!resumed)
                return QStringLiteral("no answer to terminal_resume");
            if (!resumed->success)
                return QStringLiteral("its terminal session is gone");
            if (!phone.awayMarker.isEmpty()) {
                // Expected once: a miss is one error, not one per later return.
                const QByteArray marker = std::exchange(phone.awayMarker, {});
                if (!awaitOutput(*phone.client, phone.sessionId, marker))
                    return QStringLiteral("the resume did not replay \"%1\"").arg(QLatin1StringView(marker));
            }
            ++m_resumes;
            return QString();
        });
    }

    // Types a command and waits for what only its output contains; pings the host.
    bool work(Phone& phone)
    {
        const int n = ++phone.counter;
        return onLink(phone, [&]() -> QString {
            phone.client->send(MessageChannel::terminal, TerminalType::input,
                               TerminalInputPayload { phone.sessionId,
                                                      QByteArray("echo work-$((") + QByteArray::number(n) + "+0))\n" });
            if (!awaitOutput(*phone.client, phone.sessionId, "work-" + QByteArray::number(n)))
                return QStringLiteral("no output of its command");
            phone.client->send(MessageChannel::control, ControlType::appPing, AppPing { std::uint64_t(n) });
            if (!phone.client->awaitRecord<AppPong>(ControlType::appPong, 10s))
                return QStringLiteral("no app_pong");
            ++m_works;
            return QString();
        });
    }

    void leave(Phone& phone, Leave how)
    {
        const bool viaRelay = phone.link == Phone::Link::relay;
        if (how != Leave::vanish) {
            // The shell prints this once the phone is gone: the next resume must replay it.
            const int n = ++phone.counter;
            phone.client->send(
                MessageChannel::terminal, TerminalType::input,
                TerminalInputPayload { phone.sessionId,
                                       QByteArray("sleep 1; echo away-$((") + QByteArray::number(n) + "+0))\n" });
            phone.awayMarker = "away-" + QByteArray::number(n);
            // The line's echo shows that the host has it: an abort resets the link, and what
            // the host had not read by then is gone with it, however long the phone waited.
            const QByteArray echo = "away-$((" + QByteArray::number(n) + "+0))";
            if (!awaitOutput(*phone.client, phone.sessionId, echo)) {
                if (!(viaRelay && (relayCutSinceConnect(phone) || !phone.client->isConnected())))
                    error(&phone,
                          QStringLiteral("its last command was not echoed")
                              + (viaRelay ? QStringLiteral(" (through the relay)") : QString()));
                phone.awayMarker.clear();
            }
        }
        switch (how) {
        case Leave::close:
            phone.client->close();
            phone.client->waitForDisconnected(5s);
            ++m_closes;
            break;
        case Leave::abort:
            phone.client->socket().abort();
            ++m_aborts;
            break;
        case Leave::vanish:
            phone.proxy->freeze();
            phone.proxy->freezeFromPhone();
            m_ghosts.emplace_back();
            m_ghosts.back().proxy = std::move(phone.proxy);
            m_ghosts.back().client = std::move(phone.client);
            m_ghosts.back().since.start();
            ++m_vanishes;
            break;
        }
        // A drop of its registration since the phone connected may have taken its last
        // command with it, even one that came just before this step: the relay closes the
        // phone's side only after the drop.
        if (viaRelay && relayCutSinceConnect(phone)) {
            phone.awayMarker.clear();
            ++m_relayCuts;
        }
        phone.link = Phone::Link::none;
        phone.client.reset();
        phone.proxy.reset();
    }

    // A vanished phone's frozen link is let go once the host must have given up on it.
    void reapGhosts(std::chrono::milliseconds age)
    {
        std::erase_if(m_ghosts, [&](const Ghost& ghost) { return ghost.since.elapsed() >= age.count(); });
    }

    int relayDrops(const Phone& phone) const
    {
        const auto found = phone.relayToken ? m_dropsByToken.find(*phone.relayToken) : m_dropsByToken.end();
        return found == m_dropsByToken.end() ? 0 : found->second;
    }

    bool relayCutSinceConnect(const Phone& phone) const { return relayDrops(phone) != phone.relayDropsAtConnect; }

    void scheduleDrop() { m_dropTimer.start(int(2000 + pick(4000))); }

    void dropARegistration()
    {
        std::vector<FakeRelay::Registration*> open;
        for (std::size_t i = 0; i < m_relay.registrationCount(); ++i)
            if (auto* registration = m_relay.registration(i, 0ms); registration && !registration->closed)
                open.push_back(registration);
        if (!open.empty()) {
            FakeRelay::Registration& dropped = *open[pick(open.size())];
            ++m_dropsByToken[dropped.token()];
            m_relay.drop(dropped);
        }
        scheduleDrop();
    }

    bool startLivePhone()
    {
        Phone live(QStringLiteral("SOAK-LIVE"));
        if (!pair(live))
            return false;
        live.client->close();
        m_devices.insert(live.deviceId);
        m_pinger = new LivePinger(m_port, live.deviceId);
        m_pinger->moveToThread(&m_pingThread);
        QObject::connect(&m_pingThread, &QThread::finished, m_pinger, &QObject::deleteLater);
        m_pingThread.start();
        QMetaObject::invokeMethod(
            m_pinger, [pinger = m_pinger] { pinger->start(); }, Qt::QueuedConnection);
        if (!QTest::qWaitFor([&] { return m_pinger->figures().accepted; }, 10000)) {
            error(nullptr, QStringLiteral("the live phone was not accepted"));
            return false;
        }
        return true;
    }

    void sample()
    {
        if (!m_host.running())
            return;
        const HostFigures now = m_host.figures();
        m_peak.dirtyMiB = std::max(m_peak.dirtyMiB, now.dirtyMiB);
        m_peak.descriptors = std::max(m_peak.descriptors, now.descriptors);
    }

    // The host with only the live phone connected and every relay registration open; its
    // figures after a moment's rest.
    std::optional<HostFigures> quietFigures()
    {
        const bool quiet = QTest::qWaitFor(
            [&] {
                if (m_host.connectedCount() != 1)
                    return false;
                for (const Phone& phone : m_phones)
                    if (phone.relayToken && !m_relay.openRegistration(*phone.relayToken, 0ms))
                        return false;
                return true;
            },
            90000);
        if (!quiet) {
            error(nullptr,
                  QStringLiteral("the host did not settle: %1 connected").arg(m_host.connectedCount().value_or(-1)));
            return std::nullopt;
        }
        QTest::qWait(2000);
        return m_host.figures();
    }

    void comeBackAndCheck()
    {
        // Phones that vanished must be dropped by the host on its own.
        const bool dropped = QTest::qWaitFor([&] { return m_host.connectedCount() == 1; }, 90000);
        if (!dropped)
            error(nullptr,
                  QStringLiteral("the host kept vanished phones: %1 connected")
                      .arg(m_host.connectedCount().value_or(-1)));
        m_ghosts.clear();

        for (Phone& phone : m_phones) {
            if (!phone.paired)
                continue;
            // Through the relay first (it must have registered again), then directly.
            if (phone.relayToken) {
                if (!m_relay.openRegistration(*phone.relayToken, 30s))
                    error(&phone, QStringLiteral("the relay no longer reaches the host"));
                else if (connectPhone(phone, true) && work(phone))
                    leave(phone, Leave::close);
                else if (phone.link != Phone::Link::none)
                    leave(phone, Leave::close);
            }
            const int errorsBefore = int(m_errors.size());
            const int cutsBefore = m_relayCuts;
            if (connectPhone(phone, false) && work(phone)) {
                phone.client->send(MessageChannel::terminal, TerminalType::close, TerminalClose { phone.sessionId });
                phone.client->send(MessageChannel::terminal, TerminalType::create,
                                   TerminalCreate { phone.sessionId, std::nullopt });
                const auto reopened
                    = phone.client->awaitRecord<TerminalCreateResponse>(TerminalType::createResponse, 10s);
                if (!reopened || !reopened->success)
                    error(&phone, QStringLiteral("its session could not be opened again"));
                leave(phone, Leave::close);
                ++m_checkedPhones;
            } else if (int(m_errors.size()) == errorsBefore && m_relayCuts == cutsBefore) {
                error(&phone, QStringLiteral("could not come back"));
            }
            m_devices.insert(phone.deviceId);
        }
        // Every pairing is still known to the host.
        const QStringList listed = m_host.command({ QStringLiteral("devices") }).split(u'\n', Qt::SkipEmptyParts);
        for (const QString& device : m_devices)
            if (!listed.contains(device))
                error(nullptr, QStringLiteral("the pairing of %1 was lost").arg(device));
    }

    int finish(const HostFigures& launched, const std::optional<HostFigures>& baseline,
               const std::optional<HostFigures>& end)
    {
        m_sampler.stop();
        const LivePinger::Figures live = m_pinger ? m_pinger->figures() : LivePinger::Figures {};
        m_pingThread.quit();
        m_pingThread.wait();
        m_pinger = nullptr;
        if (live.unanswered > 0)
            error(nullptr, QStringLiteral("%1 ping(s) of the live phone went unanswered for 5 s").arg(live.unanswered));
        if (live.lost)
            error(nullptr, QStringLiteral("the live phone lost its connection"));
        if (!m_host.running())
            error(nullptr, QStringLiteral("the host is not running any more"));

        std::printf("\nphones %d, pairings %d, resumes %d, commands echoed %d, closes %d, aborts %d, vanishes %d\n",
                    int(m_phones.size()), m_pairings, m_resumes, m_works, m_closes, m_aborts, m_vanishes);
        int drops = 0;
        for (const auto& [token, count] : m_dropsByToken)
            drops += count;
        std::printf(
            "relay registrations dropped %d, phone steps the relay cut short %d, phones checked at the end %d\n", drops,
            m_relayCuts, m_checkedPhones);
        std::vector<double> pings = live.milliseconds;
        std::sort(pings.begin(), pings.end());
        if (!pings.empty())
            std::printf("live phone ping (ms): p50 %.2f  p99 %.2f  max %.2f  (%zu pings)\n", pings[pings.size() / 2],
                        pings[std::min(pings.size() - 1, pings.size() * 99 / 100)], pings.back(), pings.size());

        std::printf("\n%-32s %12s %12s\n", "host", "dirty MiB", "descriptors");
        const auto row = [](const char* name, const HostFigures& figures) {
            std::printf("%-32s %12.1f %12d\n", name, figures.dirtyMiB, figures.descriptors);
        };
        row("just started", launched);
        if (baseline)
            row("after the warm-up (quiet)", *baseline);
        row("peak", m_peak);
        if (end)
            row("at the end (quiet)", *end);
        if (baseline && end) {
            // The same sessions, registrations and live phone in both states: what the
            // hour added must be gone, give or take heap slack.
            const double allowedMiB = std::max(4.0, baseline->dirtyMiB * 0.15);
            if (end->dirtyMiB > baseline->dirtyMiB + allowedMiB)
                error(nullptr,
                      QStringLiteral("memory grew from %1 to %2 MiB")
                          .arg(baseline->dirtyMiB, 0, 'f', 1)
                          .arg(end->dirtyMiB, 0, 'f', 1));
            if (end->descriptors > baseline->descriptors + 2)
                error(
                    nullptr,
                    QStringLiteral("descriptors grew from %1 to %2").arg(baseline->descriptors).arg(end->descriptors));
        } else {
            error(nullptr, QStringLiteral("no quiet figures to compare"));
        }

        if (m_errors.isEmpty()) {
            std::printf("\nsoak passed\n");
            return 0;
        }
        m_host.keepHome();
        std::printf("\nsoak FAILED with %d error(s); host log: %s\n", int(m_errors.size()),
                    qPrintable(m_host.logPath()));
        return 1;
    }

    const Options m_options;
    FakeRelay& m_relay;
    Host& m_host;
    const quint16 m_port;
    std::mt19937 m_random;
    std::vector<Phone> m_phones;
    std::vector<Ghost> m_ghosts;
    std::set<QString> m_devices;
    QStringList m_errors;
    QTimer m_dropTimer;
    QTimer m_sampler;
    HostFigures m_peak;

    QThread m_pingThread;
    LivePinger* m_pinger = nullptr;

    int m_pairings = 0, m_resumes = 0, m_works = 0, m_closes = 0, m_aborts = 0, m_vanishes = 0;
    int m_relayCuts = 0, m_checkedPhones = 0;
    std::map<QString, int> m_dropsByToken;
};

} // namespace

int main(int argc, char** argv)
{
    // Progress reaches a log file as it happens, not when the run ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    const Options options = parseOptions(app.arguments());
    FakeRelay relay;
    Host host(relay, options.hostLog, options.server);
    const quint16 port = host.waitForPort();
    if (port == 0) {
        std::fprintf(stderr, "tovan-soak: the host did not start:\n%s\n", qPrintable(host.log()));
        return 1;
    }
    Soak soak(options, relay, host, port);
    return soak.run();
}
