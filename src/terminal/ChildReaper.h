#pragma once

#include <QObject>
#include <QTimer>

#include <sys/types.h>

#include <vector>

namespace tovan {

// Collects the exit status of shells that have been told to end, without SIGCHLD (which
// belongs to whoever else starts processes in the host) and without blocking: each pid is
// polled with waitpid(WNOHANG), sooner at first and then less often, until it is reaped.
class ChildReaper : public QObject {
    Q_OBJECT

public:
    explicit ChildReaper(QObject* parent = nullptr);

    void reap(pid_t pid);
    bool idle() const { return m_pending.empty(); }

    // For an owner going away: the reaper deletes itself once the last child is reaped.
    void deleteWhenIdle();

private:
    void poll();

    std::vector<pid_t> m_pending;
    QTimer m_timer;
    bool m_deleteWhenIdle = false;
};

} // namespace tovan
