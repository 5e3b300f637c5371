#pragma once

#include "server/ConnectionManager.h"

#include <QObject>
#include <QPointer>

namespace tovan {

class SleepInhibitor;

// Holds the computer awake exactly while the keep-awake setting is on and the server
// advertises; every other combination releases the hold. A failed hold is tried again at
// the next change of either. Main thread.
class KeepAwakeManager : public QObject {
    Q_OBJECT

public:
    KeepAwakeManager(ConnectionManager* connectionManager, SleepInhibitor* inhibitor, bool keepAwake,
                     QObject* parent = nullptr);
    ~KeepAwakeManager() override;

    bool keepAwake() const { return m_keepAwake; }
    void setKeepAwake(bool keepAwake);

private:
    void update();

    QPointer<ConnectionManager> m_connectionManager;
    QPointer<SleepInhibitor> m_inhibitor;
    bool m_keepAwake;
};

} // namespace tovan
