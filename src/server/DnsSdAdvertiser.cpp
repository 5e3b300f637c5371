/*
 * Publishes one service on the local network through the Avahi daemon over D-Bus and keeps trying
 * while that fails. Each attempt is a separate publication object with its own bus connection,
 * working through a chain of asynchronous calls: host name, entry group, AddService, Commit, and
 * then the group's state signals. The advertiser holds at most one current publication and retires
 * it before starting the next. A failure arms a retry timer with a growing delay, and a separate
 * bus connection watches for the daemon to appear so that publishing can start sooner. Stopping
 * retires the publication before the port is cleared, because the success handler reads that port.
 */
#include "DnsSdAdvertiser.h"

#include "shared/TovanConstants.h"
#include "shared/TovanProtocol.h"
#include "shared/UuidText.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QSysInfo>
#include <QUuid>

#include <limits>
#include <utility>

Q_LOGGING_CATEGORY(lcDnsSd, "DnsSd")

namespace tovan {

namespace {

const QString kAvahiService = QStringLiteral("org.freedesktop.Avahi");
const QString kServerPath = QStringLiteral("/");
const QString kServerInterface = QStringLiteral("org.freedesktop.Avahi.Server");
const QString kEntryGroupInterface = QStringLiteral("org.freedesktop.Avahi.EntryGroup");
const QString kCollisionError = QStringLiteral("org.freedesktop.Avahi.CollisionError");
// Bounds the search for a free name: 32 alternatives may be asked for, and the collision after
// that ends the attempt.
constexpr int kMaxRenames = 32;
const QString kDaemonGone = QStringLiteral("the Avahi daemon is not running");

// Every interface, every protocol, no publish flags.
constexpr int kAnyInterface = -1;
constexpr int kAnyProtocol = -1;
constexpr uint kNoFlags = 0;

// org.freedesktop.Avahi.EntryGroup states.
enum EntryGroupState { Uncommitted = 0, Registering = 1, Established = 2, Collision = 3, Failure = 4 };

QByteArray utf8(std::string_view text)
{
    // The size is passed explicitly because a string_view need not end in a null byte.
    return QByteArray(text.data(), qsizetype(text.size()));
}

QString describe(const QDBusError& error)
{
    return QStringLiteral("%1 (%2)").arg(error.message(), error.name());
}

// mDNS names are one label under .local, as Avahi derives its own from the host name.
QString systemLocalHostName()
{
    // Keeps what precedes the first dot: "studio.example.org" gives "studio", and a name without a
    // dot stays whole.
    return QSysInfo::machineHostName().section(u'.', 0, 0);
}

// The value of a shell-style assignment: quotes removed, backslash escapes resolved.
QString unquoteShellValue(QStringView value)
{
    QString result;
    // A null QChar means outside quotes; otherwise this holds the quote character that closes the
    // current section. Sections join without a gap, so 'a'b"c" gives abc, and a missing closing
    // quote is accepted.
    QChar quote;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // Tested before the backslash, because inside single quotes a backslash is an ordinary
        // character.
        if (quote == u'\'') {
            if (c == u'\'')
                quote = QChar();
            else
                result += c;
        } else if (c == u'\\' && i + 1 < value.size()) {
            // Takes the next character literally and steps past it, so an escaped quote does not
            // end the section: "a\"b" gives a"b. A backslash at the very end has nothing to escape
            // and is kept by the branches below.
            result += value[++i];
        } else if (quote == u'"') {
            if (c == u'"')
                quote = QChar();
            else
                result += c;
        } else if (c == u'"' || c == u'\'') {
            quote = c;
        } else {
            result += c;
        }
    }
    return result;
}

} // namespace

namespace detail {

// Everything one attempt needs, held by value, so an attempt does not depend on later changes in
// the advertiser.
struct PublicationRequest {
    QString name;
    QString type;
    QString domain;
    int port = 0;
    QString instance;
    DnsSdAdvertiserOptions options;
};

// One publication: its own bus connection, one entry group, one service. Ends with
// established() or one failed(); after close() it reports nothing more.
class AvahiPublication : public QObject {
    Q_OBJECT

public:
    AvahiPublication(PublicationRequest request, QObject* parent)
        : QObject(parent)
        , m_request(std::move(request))
    {
    }

    ~AvahiPublication() override { close(); }

    // Starts the chain and returns before the outcome is known. Without a host name supplied by
    // the options it asks the daemon for one, and createGroup continues from the reply.
    void begin()
    {
        // The call arrives through the event loop, so the publication may have been retired in the
        // meantime.
        if (m_closed)
            return;
        // AddService takes the port as 16 bits; checking here keeps the later cast from wrapping,
        // as 65537 would become 1.
        if (m_request.port < 0 || m_request.port > std::numeric_limits<quint16>::max())
            return fail(QStringLiteral("port %1 is not a TCP port").arg(m_request.port));

        // Qt hands back an existing connection when a name is reused. A fresh UUID gives each
        // attempt its own, so closing an old attempt cannot cut off the new one.
        m_connectionName = QStringLiteral("tovan-dnssd-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString& address = m_request.options.busAddress;
        m_bus = address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, m_connectionName)
                                  : QDBusConnection::connectToBus(address, m_connectionName);
        if (!m_bus->isConnected())
            return fail(QStringLiteral("there is no system D-Bus (%1)").arg(m_bus->lastError().message()));

        // A daemon that restarts has forgotten the group; failing lets the owner publish anew.
        auto* daemonWatcher
            = new QDBusServiceWatcher(kAvahiService, *m_bus, QDBusServiceWatcher::WatchForUnregistration, this);
        // Reports the same text as a call that finds no daemon, so the owner sees one lasting
        // problem whichever way it is noticed.
        connect(daemonWatcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { fail(kDaemonGone); });

        if (m_request.options.localHostName)
            return createGroup(m_request.options.localHostName());
        call(kServerPath, kServerInterface, QStringLiteral("GetHostName"), {}, [this](const QDBusMessage& reply) {
            // An error here does not end the attempt: the system's own host name is used instead,
            // and an absent daemon shows up in the EntryGroupNew call that follows.
            const bool answered = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
            createGroup(answered ? reply.arguments().constFirst().toString() : systemLocalHostName());
        });
    }

    // Unpublishes: frees the group and drops this publication's bus connection, which would
    // free the group by itself should the message not get through.
    void close()
    {
        if (m_closed)
            return;
        // Set before anything is torn down, since replies, state signals and fail() all check it.
        // It also makes a second close(), such as the one from the destructor, do nothing.
        m_closed = true;
        // Without a group path nothing has been created that could be freed. The reply to Free is
        // not awaited.
        if (m_bus && !m_groupPath.isEmpty()) {
            m_bus->asyncCall(
                QDBusMessage::createMethodCall(m_daemon, m_groupPath, kEntryGroupInterface, QStringLiteral("Free")));
        }
        // Released before disconnectFromBus because Qt keeps a connection open while
        // QDBusConnection objects still refer to it.
        m_bus.reset();
        if (!m_connectionName.isEmpty())
            QDBusConnection::disconnectFromBus(m_connectionName);
    }

    // The name the service is published under: the requested one, or the next free one
    // after a collision.
    const QString& name() const { return m_name; }

Q_SIGNALS:
    void established();
    void renamed(const QString& name);
    void failed(const QString& description);

private Q_SLOTS:
    // Connected by its textual signature through SLOT, so a change to the name or parameter types
    // compiles and then fails only when the subscription is made.
    void onStateChanged(int state, const QString& error)
    {
        if (m_closed)
            return;
        switch (state) {
        case Registering:
            // From here on a return to Uncommitted means that the daemon took the service back.
            m_committed = true;
            break;
        case Established:
            m_committed = true;
            // The exchange returns the old value, so only the first Established state emits the
            // signal.
            if (!std::exchange(m_established, true))
                Q_EMIT established();
            break;
        case Collision:
            takeAlternativeName();
            break;
        case Failure:
            fail(QStringLiteral("Avahi reported a failure: %1").arg(error));
            break;
        case Uncommitted:
            // A new or reset group is also Uncommitted; only a group that had got further counts
            // as withdrawn.
            if (m_committed)
                fail(QStringLiteral("Avahi withdrew the service"));
            break;
        default:
            break;
        }
    }

private:
    // Sends without blocking and passes the reply, error or not, to onReply. The watcher is a
    // child of this object, so no callback outlives it. Needs an open m_bus, hence only for use
    // between begin() and close().
    template <typename OnReply>
    void call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
              OnReply onReply)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(m_daemon, path, interface, method);
        message.setArguments(arguments);
        auto* watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(message), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, onReply = std::move(onReply)](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    // A reply may already be on its way when close() runs; continuing then would
                    // use the bus connection that was just released.
                    if (!m_closed)
                        onReply(finished->reply());
                });
    }

    // Calls a method whose error is a publish failure.
    template <typename OnSuccess>
    void callOrFail(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
                    OnSuccess onSuccess)
    {
        call(path, interface, method, arguments,
             [this, method, onSuccess = std::move(onSuccess)](const QDBusMessage& reply) {
                 if (reply.type() == QDBusMessage::ErrorMessage) {
                     const QDBusError error(reply);
                     // Mapped to the shared text instead of the method's name, because the
                     // advertiser compares descriptions to recognise a lasting problem and to
                     // choose its log hint.
                     if (error.type() == QDBusError::ServiceUnknown)
                         return fail(kDaemonGone);
                     return fail(QStringLiteral("%1 failed: %2").arg(method, describe(error)));
                 }
                 onSuccess(reply);
             });
    }

    void createGroup(const QString& localHostName)
    {
        // Built once and kept, so a service added again under another name carries the same
        // record.
        m_txt = txtRecord(localHostName);
        callOrFail(
            kServerPath, kServerInterface, QStringLiteral("EntryGroupNew"), {}, [this](const QDBusMessage& reply) {
                // value(0) yields an invalid variant for a reply without arguments, which turns
                // into an empty path and is caught by the next check.
                m_groupPath = reply.arguments().value(0).value<QDBusObjectPath>().path();
                if (m_groupPath.isEmpty())
                    return fail(QStringLiteral("EntryGroupNew returned no entry group"));
                // Later calls go to the daemon that owns the group, and only its signals count.
                if (!reply.service().isEmpty())
                    m_daemon = reply.service();
                // Subscribed before AddService so that no state change can be missed.
                if (!m_bus->connect(m_daemon, m_groupPath, kEntryGroupInterface, QStringLiteral("StateChanged"), this,
                                    SLOT(onStateChanged(int, QString))))
                    return fail(QStringLiteral("cannot watch the entry group: %1").arg(describe(m_bus->lastError())));
                // Runs only after the subscription succeeded. It is also the point to which a
                // rename returns, with the same group and subscription.
                addService();
            });
    }

    void addService()
    {
        // The C++ types decide the D-Bus signature, so the order and the explicit quint16 matter:
        // a plain int port would be sent as a different type and not match the method.
        const QVariantList arguments {
            kAnyInterface,
            kAnyProtocol,
            kNoFlags,
            m_name,
            m_request.type,
            avahiDomain(),
            QString(), // the daemon's own host
            QVariant::fromValue(quint16(m_request.port)),
            QVariant::fromValue(m_txt),
        };
        // Uses call rather than callOrFail because one error, the name collision, leads to another
        // name instead of ending the attempt.
        call(m_groupPath, kEntryGroupInterface, QStringLiteral("AddService"), arguments,
             [this](const QDBusMessage& reply) {
                 // Another service of this daemon has the name already.
                 if (reply.type() == QDBusMessage::ErrorMessage && reply.errorName() == kCollisionError)
                     return takeAlternativeName();
                 if (reply.type() == QDBusMessage::ErrorMessage)
                     return fail(QStringLiteral("AddService failed: %1").arg(describe(QDBusError(reply))));
                 // A successful reply says only that the commit was accepted. Whether the name
                 // holds on the network arrives later through onStateChanged, so there is nothing
                 // to do here.
                 callOrFail(m_groupPath, kEntryGroupInterface, QStringLiteral("Commit"), {},
                            [](const QDBusMessage&) {});
             });
    }

    // The name is taken on this network (two hosts called "ubuntu", a cloned image): ask
    // Avahi for the next one ("Name #2"), as its own tools do, and publish under that.
    void takeAlternativeName()
    {
        // Counts collisions of both kinds, those AddService reports and those found on the network
        // after Commit. The count is not reset within an attempt.
        if (++m_renames > kMaxRenames)
            return fail(QStringLiteral("no free name after %1 tries").arg(kMaxRenames));
        callOrFail(kServerPath, kServerInterface, QStringLiteral("GetAlternativeServiceName"), { m_name },
                   [this](const QDBusMessage& reply) {
                       const QString alternative = reply.arguments().value(0).toString();
                       // Without a different name the same collision would simply repeat until the
                       // limit is reached.
                       if (alternative.isEmpty() || alternative == m_name)
                           return fail(QStringLiteral("Avahi offered no other name for \"%1\"").arg(m_name));
                       qCInfo(lcDnsSd, "DNS-SD: the name \"%s\" is taken on this network; publishing as \"%s\"",
                              qUtf8Printable(m_name), qUtf8Printable(alternative));
                       m_name = alternative;
                       // Cleared before Reset, because Reset takes the group back to Uncommitted
                       // and onStateChanged would otherwise report a withdrawn service.
                       m_committed = false;
                       Q_EMIT renamed(m_name);
                       // Empties the group so that it can take the service again; AddService waits
                       // for the reply, so the entry under the old name is gone first.
                       callOrFail(m_groupPath, kEntryGroupInterface, QStringLiteral("Reset"), {},
                                  [this](const QDBusMessage&) { addService(); });
                   });
    }

    QList<QByteArray> txtRecord(const QString& localHostName) const
    {
        // For host "studio" and port 8080 the record holds hostname=studio.local and port=8080. An
        // empty host name would give just ".local", hence the fallback.
        const QString host = localHostName.isEmpty() ? DnsSdAdvertiser::fallbackHostName.toString() : localHostName;
        return {
            "version=" + utf8(TovanProtocol::version),
            "hostname=" + (host + QStringLiteral(".local")).toUtf8(),
            "port=" + QByteArray::number(m_request.port),
            utf8(TovanConstants::instanceKey) + '=' + m_request.instance.toUtf8(),
        };
    }

    // An empty domain is the daemon's default one, which is "local".
    QString avahiDomain() const
    {
        const QString& domain = m_request.domain;
        return domain == u"local." || domain == u"local" ? QString() : domain;
    }

    void fail(const QString& description)
    {
        // Lets through one failure per publication. Several can follow from one cause: a vanishing
        // daemon triggers the watcher and also fails the calls still pending.
        if (m_closed || std::exchange(m_failed, true))
            return;
        // Kept last: the owner closes this publication from within the signal. The object itself
        // survives until control returns to the event loop, as its deletion is deferred.
        Q_EMIT failed(description);
    }

    const PublicationRequest m_request;
    // Initialised from m_request, which therefore has to stay declared above it. It changes with
    // each rename while the request keeps the original name.
    QString m_name = m_request.name;
    int m_renames = 0;
    QString m_connectionName;
    // Empty before begin() and again after close().
    std::optional<QDBusConnection> m_bus;
    // Starts as the well-known bus name and is replaced by the sender of the EntryGroupNew reply,
    // which pins later calls to that one daemon process.
    QString m_daemon = kAvahiService;
    QString m_groupPath;
    QList<QByteArray> m_txt;
    bool m_committed = false;
    bool m_established = false;
    bool m_failed = false;
    bool m_closed = false;
};

} // namespace detail

DnsSdAdvertiser::DnsSdAdvertiser(QString serviceType, QString serviceName, QString domain, Settings settings,
                                 Options options, QObject* parent)
    : QObject(parent)
    , m_serviceType(std::move(serviceType))
    , m_serviceName(std::move(serviceName))
    , m_domain(std::move(domain))
    , m_settings(std::move(settings))
    , m_options(std::move(options))
    , m_nextRetryDelay(m_options.firstRetryDelay)
{
    // The TXT record travels as "aay".
    qDBusRegisterMetaType<QList<QByteArray>>();
    // One failure arms one retry; the next is armed only by the next failure.
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &DnsSdAdvertiser::publish);
}

DnsSdAdvertiser::~DnsSdAdvertiser()
{
    retirePublication();
    // The watcher refers to the watch connection, so it goes first; otherwise it would keep that
    // connection open.
    delete m_daemonWatcher;
    if (m_watchBus) {
        m_watchBus.reset();
        QDBusConnection::disconnectFromBus(m_watchBusName);
    }
}

void DnsSdAdvertiser::start(int port)
{
    // A second start() is ignored even with another port, and also while retries are running.
    // Changing the port takes a stop() first.
    if (m_isAdvertising)
        return;
    setPort(port);
    // Has to precede publish(), which does nothing unless advertising is on and a port is set.
    setAdvertising(true);
    m_nextRetryDelay = m_options.firstRetryDelay;
    publish();
}

void DnsSdAdvertiser::stop()
{
    // The timer and the publication go first, so that neither can act on the state cleared below.
    // Clearing the problem text also means that the same failure is logged in full again after the
    // next start().
    m_retry.stop();
    retirePublication();
    setAdvertising(false);
    setPort(std::nullopt);
    setPublication(false, QString(), QString());
}

void DnsSdAdvertiser::publish()
{
    // Reached from start(), the retry timer and the daemon watcher.
    if (!m_isAdvertising || !m_port)
        return;
    m_retry.stop();
    // At most one publication is current. An older one left running would hold the service name
    // and make the new one collide with it.
    retirePublication();
    watchForDaemon();
    detail::PublicationRequest request {
        m_serviceName, m_serviceType, m_domain, *m_port, instanceIdentifier(m_settings), m_options
    };
    auto* publication = new detail::AvahiPublication(std::move(request), this);
    // Reading the port and the raw pointer here relies on retirePublication() cutting this
    // connection: stop() calls it before clearing the port, and it does so before the publication
    // is deleted.
    connect(publication, &detail::AvahiPublication::established, this, [this, publication] {
        qCInfo(lcDnsSd, "DNS-SD: published \"%s\" on port %d", qUtf8Printable(publication->name()), *m_port);
        m_nextRetryDelay = m_options.firstRetryDelay;
        setPublication(true, publication->name(), QString());
        Q_EMIT published();
    });
    connect(publication, &detail::AvahiPublication::failed, this, &DnsSdAdvertiser::onPublicationFailed);
    m_publication = publication;
    // Queued, so that even an immediate failure reaches the owner after start() returned.
    QMetaObject::invokeMethod(publication, &detail::AvahiPublication::begin, Qt::QueuedConnection);
}

void DnsSdAdvertiser::onPublicationFailed(const QString& description)
{
    // The failed attempt may still own a group and a bus connection; both are given up before the
    // next try.
    retirePublication();
    // A condition that lasts is said once; every try is on the debug level.
    if (description != m_problem)
        qCInfo(lcDnsSd, "DNS-SD: not published — %s. %s", qUtf8Printable(description),
               description == kDaemonGone || description.startsWith(u"there is no system D-Bus")
                   ? "Phones on this network find the host by name once avahi-daemon runs (install and start it); "
                     "trying again meanwhile"
                   : "Trying again");
    else
        qCDebug(lcDnsSd, "DNS-SD: still not published — %s", qUtf8Printable(description));
    // Comes after the comparison above, since it overwrites m_problem with the new description.
    setPublication(false, QString(), description);
    // Emitted before the retry is armed, so a receiver that calls stop() here ends the retries:
    // scheduleRetry() then finds advertising off.
    Q_EMIT publishFailed(description);
    scheduleRetry();
}

void DnsSdAdvertiser::scheduleRetry()
{
    if (!m_isAdvertising)
        return;
    m_retry.start(m_nextRetryDelay);
    // Doubles up to the limit: with a first delay of 5 s and a longest of 60 s the waits are 5,
    // 10, 20, 40, 60 and 60 s. Success, start() and the daemon's appearance set it back to the
    // first delay.
    m_nextRetryDelay = std::min(m_nextRetryDelay * 2, m_options.longestRetryDelay);
}

// The daemon may start after the host (a package installed later, a slow boot): publish as
// soon as its name appears on the bus rather than at the next retry.
void DnsSdAdvertiser::watchForDaemon()
{
    // Called on each attempt, but a working watch is kept; it is rebuilt only when there is none
    // or its connection was lost.
    if (m_watchBus && m_watchBus->isConnected())
        return;
    delete m_daemonWatcher;
    if (m_watchBus) {
        m_watchBus.reset();
        QDBusConnection::disconnectFromBus(m_watchBusName);
    }
    // Separate from the publications' connections, because the watch has to outlast each of them.
    m_watchBusName = QStringLiteral("tovan-dnssd-watch-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_watchBus = m_options.busAddress.isEmpty()
        ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, m_watchBusName)
        : QDBusConnection::connectToBus(m_options.busAddress, m_watchBusName);
    if (!m_watchBus->isConnected())
        return; // no bus at all: the retries look again
    m_daemonWatcher
        = new QDBusServiceWatcher(kAvahiService, *m_watchBus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_daemonWatcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        // A service that is already up needs no second publication, and after stop() the watcher
        // still exists but must not publish.
        if (!m_isAdvertising || m_isPublished)
            return;
        qCInfo(lcDnsSd, "DNS-SD: the Avahi daemon is running now");
        m_nextRetryDelay = m_options.firstRetryDelay;
        // Replaces an attempt that may be under way and stops a pending retry, as publish() does
        // both first.
        publish();
    });
}

void DnsSdAdvertiser::retirePublication()
{
    detail::AvahiPublication* publication = m_publication.data();
    // Cleared before the teardown, so a nested call finds nothing left to retire.
    m_publication.clear();
    if (!publication)
        return;
    // Disconnected before closing, so no signal of the old publication can be taken for one of its
    // successor.
    publication->disconnect(this);
    publication->close();
    // Deferred: this may run inside one of the publication's own callbacks.
    publication->deleteLater();
}

void DnsSdAdvertiser::setAdvertising(bool advertising)
{
    if (m_isAdvertising == advertising)
        return;
    // Assigned before the signal, so receivers that read the state back see the new value.
    m_isAdvertising = advertising;
    Q_EMIT isAdvertisingChanged(advertising);
}

void DnsSdAdvertiser::setPort(std::optional<int> port)
{
    if (m_port == port)
        return;
    m_port = port;
    Q_EMIT portChanged();
}

void DnsSdAdvertiser::setPublication(bool published, const QString& name, const QString& problem)
{
    // The three values change together and cause one signal. A retry that fails with the same
    // description changes nothing and emits nothing here, although publishFailed is still emitted
    // each time.
    if (m_isPublished == published && m_publishedName == name && m_problem == problem)
        return;
    m_isPublished = published;
    m_publishedName = name;
    m_problem = problem;
    Q_EMIT publicationChanged();
}

// Tries the descriptive name from the machine info file, then the host name, then a fixed text, so
// the result is not empty.
QString DnsSdAdvertiser::computerName(const QString& machineInfoPath, std::optional<QString> hostName)
{
    QFile machineInfo(machineInfoPath);
    if (machineInfo.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QString prefix = QStringLiteral("PRETTY_HOSTNAME=");
        for (const QString& line : QString::fromUtf8(machineInfo.readAll()).split(u'\n')) {
            const QString trimmed = line.trimmed();
            // The prefix must start the trimmed line, so a commented-out assignment does not
            // match.
            if (!trimmed.startsWith(prefix))
                continue;
            // Trimmed again after unquoting: PRETTY_HOSTNAME=" Living Room " gives Living Room,
            // and a value of only spaces counts as empty, so the search goes on.
            const QString pretty = unquoteShellValue(QStringView(trimmed).mid(prefix.size())).trimmed();
            if (!pretty.isEmpty())
                return pretty;
        }
    }
    // A host name passed in replaces the system's even when it is empty, which then leads to the
    // fixed text.
    const QString host = hostName ? *hostName : QSysInfo::machineHostName();
    return host.isEmpty() ? QStringLiteral("Tovan Server") : host;
}

QString DnsSdAdvertiser::instanceIdentifier(Settings& settings)
{
    // An empty stored value counts as missing and is replaced.
    if (const auto stored = settings.string(instanceIdentifierKey); stored && !stored->isEmpty())
        return *stored;
    const QString created = newUuidText();
    // Stored before it is returned, so later publications announce the same identifier in their
    // TXT record, whatever name a collision forces on the service.
    settings.setString(instanceIdentifierKey, created);
    return created;
}

} // namespace tovan

#include "DnsSdAdvertiser.moc"
