/*
 * Asks logind asynchronously for a sleep inhibitor and holds on to the descriptor it answers with.
 * acquire() numbers each request, and onReply() accepts an answer only while that number is still
 * the pending one; release() clears it, so a late answer is dropped. State is changed before each
 * signal goes out, so slots see the new values.
 */
#include "SleepInhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QLoggingCategory>

#include <fcntl.h>

Q_LOGGING_CATEGORY(lcKeepAwake, "KeepAwake")

namespace tovan {

SleepInhibitor::SleepInhibitor(QDBusConnection systemBus, QString who, QString why, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(systemBus))
    , m_who(std::move(who))
    , m_why(std::move(why))
{
}

SleepInhibitor::~SleepInhibitor() = default;

void SleepInhibitor::acquire()
{
    if (m_lock.valid() || m_pendingRequest != 0)
        return;
    if (!m_bus.isConnected()) {
        // 0 equals m_pendingRequest here, as checked above, so onReply() takes this as a current
        // failure and not as a stale answer.
        onReply(0, -1, QStringLiteral("no system bus"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << m_who << m_why << QStringLiteral("block");
    // Calling acquire, release, acquire sends requests 1 and 2; answer 1 then finds 2 pending and
    // is discarded.
    const quint64 request = ++m_lastRequest;
    m_pendingRequest = request;
    // Being a child of this object, the watcher goes with it, and no answer reaches a destroyed
    // inhibitor.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, request](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        if (reply.isError()) {
            onReply(request, -1, reply.error().name() + QStringLiteral(": ") + reply.error().message());
            return;
        }
        // Our own copy: the reply's closes with it.
        const int fd = reply.value().isValid() ? ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
        onReply(request, fd, fd < 0 ? QStringLiteral("no descriptor in the answer") : QString());
    });
}

void SleepInhibitor::onReply(quint64 request, int fd, const QString& error)
{
    // Ownership is taken before any return, so a descriptor that is not kept gets closed.
    UniqueFd received(fd);
    if (request != m_pendingRequest)
        return; // released meanwhile: the descriptor closes here
    m_pendingRequest = 0;
    if (!received) {
        // Warns only on the first failure in a row, which is why setAvailable(false) comes after.
        if (m_available)
            qCWarning(lcKeepAwake, "This computer cannot be kept awake (%s)", qUtf8Printable(error));
        setAvailable(false);
        return;
    }
    m_lock = std::move(received);
    qCInfo(lcKeepAwake, "Keeping the computer awake while the server advertises");
    setAvailable(true);
    Q_EMIT activeChanged(true);
}

void SleepInhibitor::release()
{
    m_pendingRequest = 0;
    if (!m_lock)
        return;
    m_lock.reset();
    qCInfo(lcKeepAwake, "No longer keeping the computer awake");
    Q_EMIT activeChanged(false);
}

void SleepInhibitor::setAvailable(bool available)
{
    if (m_available == available)
        return;
    m_available = available;
    Q_EMIT availableChanged(available);
}

} // namespace tovan
