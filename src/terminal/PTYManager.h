#pragma once

#include "PTYTypes.h"
#include "ShellLauncher.h"
#include "shared/MessageTransport.h"
#include "shared/Result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tovan {

class ChildReaper;
class PTYSession;
class TerminalModelThread;

// Owns every live terminal session. Lives on the main thread, the thread that owns the
// sockets: sessions read their shells' output there and send it straight to their
// transport, so every call below runs on that thread and needs no lock.
// Sessions outlive the connections that created them; they end when the shell side hangs
// up or when closeSession is called. Destroying the manager closes the remaining ones.
class PTYManager : public QObject {
    Q_OBJECT

public:
    explicit PTYManager(QObject* parent = nullptr);
    ~PTYManager() override;

    // Starts the user's login shell on a new pseudo-terminal; its output goes to
    // `connection` as "terminal_output" and is kept in the session's scrollback.
    // `onSessionEnded` runs once if the shell side hangs up (not after closeSession).
    // Starting waits until the shell runs, which on a busy machine takes a while: it happens
    // off this thread, and `created` runs here with the outcome once the session exists,
    // before any of its output. Meanwhile the session counts as existing: its input and
    // window size are kept and given to the shell when it runs, and a close ends it then.
    using CreatedCallback = std::function<void(Result<void>)>;
    void createSession(const QString& sessionId, const std::optional<QString>& workingDirectory,
                       const TransportPtr& connection, const QString& clientID, SessionEndedCallback onSessionEnded,
                       CreatedCallback created);

    // The calls below do nothing for an unknown session.
    // Writes all of `data` in order, now or as the shell reads; false when the session is
    // unknown or already holds as much unread input as it may.
    bool writeInput(const QString& sessionId, QByteArrayView data);
    // Values outside 0 to 65535 do not fit the window size and are ignored.
    void resize(const QString& sessionId, qint64 cols, qint64 rows);
    // SIGTERM to the shell's process group and close the master; no end notice.
    void closeSession(const QString& sessionId);

    // Sends the session's output to `connection` from now on and returns what brings a
    // fresh terminal to the session's screen (at most one chunk): the raw output while all
    // of it since the start fits the scrollback and no phone resumed yet, otherwise a
    // repaint from the session's terminal model. The caller sends the reply and then these
    // chunks. Nothing when the session is unknown.
    std::optional<std::vector<QByteArray>> resumeSession(const QString& sessionId, const TransportPtr& connection);

    QStringList sessionIds(const QString& clientID) const;
    int sessionCount() const { return static_cast<int>(m_sessions.size()); }
    // Started or starting.
    bool hasSession(const QString& sessionId) const
    {
        return m_sessions.contains(sessionId) || m_starting.contains(sessionId);
    }

    // A session paused for a congested transport resumes on the transport's bytes-written
    // notification; this interval backs that up (a transport that goes away sends none).
    // Applies to sessions created afterwards.
    void setCongestionRecheckInterval(std::chrono::milliseconds interval) { m_congestionRecheck = interval; }

    // While held, the thread that feeds the terminal models takes nothing: output waits in
    // the sessions' bounded backlogs and overflows them, as on a machine that gives that
    // thread no time. For tests.
    void holdTerminalModels(bool held);

private:
    // What arrives for a session whose shell is still starting.
    struct Starting {
        QByteArray input;
        std::optional<std::pair<quint16, quint16>> size;
        bool closed = false;
    };

    PTYSession* find(const QString& sessionId) const;
    void endSession(PTYSession* hungUp);
    void started(const QString& sessionId, Result<LaunchedShell> launched, const WeakTransportPtr& connection,
                 const QString& clientID, SessionEndedCallback onSessionEnded, const CreatedCallback& created);

    // Before the sessions: it outlives their models' use of it.
    std::unique_ptr<TerminalModelThread> m_models;
    std::unordered_map<QString, std::unique_ptr<PTYSession>> m_sessions;
    std::unordered_map<QString, Starting> m_starting;
    std::chrono::milliseconds m_congestionRecheck = kDefaultCongestionRecheck;
    ChildReaper* m_reaper; // outlives the manager until the last child is reaped
};

} // namespace tovan
