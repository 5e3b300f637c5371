#pragma once

#include <QDBusConnection>
#include <QObject>

namespace tovan {

// Tells when the computer has woken from suspend: logind's PrepareForSleep(false),
// accepted only from logind itself. Without logind it never fires. Main thread.
class WakeWatcher : public QObject {
    Q_OBJECT

public:
    explicit WakeWatcher(QDBusConnection systemBus, QObject* parent = nullptr);
    ~WakeWatcher() override;

    bool isWatching() const { return m_watching; }
    void stop();

Q_SIGNALS:
    void woke();

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);

private:
    QDBusConnection m_bus;
    bool m_watching = false;
};

} // namespace tovan
