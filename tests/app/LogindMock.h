#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QTemporaryDir>

namespace tovan::test {

// logind as python3-dbusmock plays it, on a private bus of its own, so keep-awake and
// wake from suspend are tested against a real D-Bus peer without touching the machine.
// `available()` is false when dbus-daemon or python3-dbusmock is missing.
class LogindMock {
public:
    LogindMock();
    ~LogindMock();

    bool available() const { return m_bus.isConnected() && m_ready; }
    QString whyUnavailable() const { return m_problem; }
    QDBusConnection bus() const { return m_bus; }
    QString busAddress() const { return m_address; }

    // The inhibitors logind holds right now, as "what|who|mode".
    QStringList inhibitors() const;
    void emitPrepareForSleep(bool sleeping) const;

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QProcess m_mock;
    QString m_address;
    QString m_connectionName;
    QDBusConnection m_bus { QString() };
    bool m_ready = false;
    QString m_problem;
};

} // namespace tovan::test
