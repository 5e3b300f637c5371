/*
 * Subscribes to logind's PrepareForSleep signal on the system bus and turns its false value, sent
 * after resuming, into woke(). The subscription is made in the constructor and lasts until stop()
 * or destruction; m_watching records whether it stands.
 */
#include "WakeWatcher.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcWake, "Wake")

namespace tovan {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSignal = QStringLiteral("PrepareForSleep");

} // namespace

WakeWatcher::WakeWatcher(QDBusConnection systemBus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(systemBus))
{
    // The service name makes QtDBus match the signal's sender against logind's owner.
    m_watching = m_bus.isConnected()
        && m_bus.connect(kService, kPath, kInterface, kSignal, this, SLOT(onPrepareForSleep(bool)));
    if (!m_watching)
        qCInfo(lcWake, "No system bus: wake from suspend is not noticed");
}

WakeWatcher::~WakeWatcher()
{
    stop();
}

void WakeWatcher::stop()
{
    // Lets the destructor run after an explicit stop(), or after a failed connect, without
    // disconnecting again.
    if (!m_watching)
        return;
    // The arguments have to match those given to connect(), or the subscription stays.
    m_bus.disconnect(kService, kPath, kInterface, kSignal, this, SLOT(onPrepareForSleep(bool)));
    m_watching = false;
}

void WakeWatcher::onPrepareForSleep(bool sleeping)
{
    if (sleeping)
        return;
    qCInfo(lcWake, "The computer woke from sleep");
    Q_EMIT woke();
}

} // namespace tovan
