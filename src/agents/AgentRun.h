#pragma once

#include "AgentCommand.h"
#include "AgentProcessTree.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace tovan {

// One run of an agent program in a session. The child leads a process group of its own
// and becomes the subreaper of what it starts, so that a stop reaches every process of
// the run, also the tools it starts in sessions of their own. Its standard output is read
// as it arrives, on this object's thread, and cut into lines; the last 8 KiB of its
// standard error are kept to explain a failure.
//
// Reports, in this order: every line (`onLine`), then, once the output has ended and the
// child has exited, `onEnded` exactly once. The callbacks must not delete the run (use
// deleteLater). Destroying a run whose child still runs kills every process of the run
// and reports nothing.
class AgentRun : public QObject {
    Q_OBJECT

public:
    struct Callbacks {
        // A complete line without its line feed. `final`: the bytes that followed the
        // last line feed when the output ended.
        std::function<void(QByteArrayView line, bool final)> onLine;
        // `launchError`: why the child could not be started (then no line came).
        std::function<void(AgentRun& run, bool exitedCleanly, const std::optional<QString>& launchError)> onEnded;
    };

    // `workingDirectory`: the child's current directory; empty: the host's.
    AgentRun(AgentCommand command, QProcessEnvironment environment, QString workingDirectory, Callbacks callbacks,
             QObject* parent = nullptr);
    ~AgentRun() override;

    void start();
    // Ends the run as one whose program could not start, for `why`, without starting it.
    void refuse(const QString& why);
    bool hasStarted() const { return m_started; }
    bool hasEnded() const { return m_ended; }

    // SIGINT to the child; `killDelay` later, if the child has not exited by then, SIGKILL
    // to every process of the run, also while its output is still being read. Whatever
    // the run started and left behind when the child exits is killed then.
    void interrupt(std::chrono::milliseconds killDelay);
    bool wasInterrupted() const { return m_interrupted; }

    int exitCode() const { return m_exitCode; }
    QString program() const { return m_command.executablePath; }
    // The end of what the child wrote on standard error.
    QByteArray standardErrorTail() const { return m_errorTail; }

    static constexpr qsizetype kErrorTailBytes = 8 * 1024;

private:
    void readOutput();
    void processBuffered();
    void childExited(int exitCode, QProcess::ExitStatus exitStatus);
    void launchFailed(const QString& message);
    void finish(bool exitedCleanly, const std::optional<QString>& launchError);
    bool childAlive() const;
    void readError();
    void watchTree();
    void killTree();

    const AgentCommand m_command;
    const QString m_workingDirectory;
    Callbacks m_callbacks;
    QProcess m_process { this };
    QByteArray m_buffer;
    qsizetype m_scanned = 0;
    bool m_started = false;
    bool m_exited = false;
    bool m_exitedCleanly = false;
    bool m_ended = false;
    bool m_processingScheduled = false;
    bool m_interrupted = false;
    int m_exitCode = -1;
    QByteArray m_errorTail;
    // The run's processes seen since the interrupt, killed if they outlive it.
    std::vector<AgentProcessTree::Member> m_tree;
    QTimer m_treeWatch { this };
};

} // namespace tovan
