#pragma once

#include "shared/UniqueFd.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace tovan {

// Keeps the computer from sleeping while held: a logind "sleep:idle" inhibitor in
// "block" mode, which lasts exactly as long as the descriptor logind hands back stays
// open. Without logind (containers, headless boxes) nothing is held and `available`
// turns false; that is not an error, and the next acquire() asks again. Main thread.
class SleepInhibitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool active READ isActive NOTIFY activeChanged)
    // False once logind refused or could not be reached; true again after a success.
    Q_PROPERTY(bool available READ isAvailable NOTIFY availableChanged)

public:
    SleepInhibitor(QDBusConnection systemBus, QString who, QString why, QObject* parent = nullptr);
    ~SleepInhibitor() override;

    bool isActive() const { return m_lock.valid(); }
    bool isAvailable() const { return m_available; }

    // Asks logind for the inhibitor unless it is held or asked for already.
    void acquire();
    // Drops the inhibitor, or the answer of a request still under way.
    void release();

Q_SIGNALS:
    void activeChanged(bool active);
    void availableChanged(bool available);

private:
    void onReply(quint64 request, int fd, const QString& error);
    void setAvailable(bool available);

    QDBusConnection m_bus;
    const QString m_who;
    const QString m_why;
    UniqueFd m_lock;
    bool m_available = true;
    // The request whose answer counts; 0 while none is under way.
    quint64 m_pendingRequest = 0;
    quint64 m_lastRequest = 0;
};

} // namespace tovan
