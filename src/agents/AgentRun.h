#pragma once

#include "AgentBackend.h"
#include "AgentCommand.h"
#include "AgentOutputReader.h"
#include "AgentProcessSweeper.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tovan {

class AgentOutputThread;

// One run of an agent program in a session. The child leads a process group of its own
// and becomes the subreaper of what it starts, so that a stop reaches every process of
// the run, also the tools it starts in sessions of their own.
//
// Its standard output is read, translated, kept in the session's buffer and encoded on
// the output thread (AgentOutputReader); what the phone is sent comes back to this
// object's thread as envelopes, in order, a bounded number per turn of the event loop, so
// that a chatty program delays a terminal's output by one small slice at most. While this
// side is behind, the reader waits, and the program with it. The last 8 KiB of its
// standard error are kept to explain a failure.
//
// Reports, in this order: the events and the session identifier as the lines name them,
// then, once the output has ended and the child has exited, `onEnded` exactly once. The
// callbacks must not delete the run (use deleteLater). Destroying a run whose child still
// runs kills every process of the run and reports nothing.
class AgentRun : public QObject {
    Q_OBJECT

public:
    // An event the output gave: its number in the session's buffer and its envelope
    // (empty when it has none), valid during the call only.
    struct Envelope {
        std::uint64_t sequence = 0;
        QByteArrayView bytes;
    };
    struct Callbacks {
        // Events in the order the output gave them, as many as one turn takes.
        std::function<void(const std::vector<Envelope>& events)> onEvents;
        // A line named the program's session (again, or anew).
        std::function<void(const QString& cliSessionId)> onSessionNamed;
        // `launchError`: why the child could not be started (then no event came).
        std::function<void(AgentRun& run, bool exitedCleanly, const std::optional<QString>& launchError)> onEnded;
    };

    // `workingDirectory`: the child's current directory; empty: the host's. `backend`
    // reads the output; `sessionId` names the session in the events' envelopes; `buffer`
    // keeps the events for a phone that resumes.
    AgentRun(AgentCommand command, QProcessEnvironment environment, QString workingDirectory,
             std::shared_ptr<const AgentBackend> backend, QString sessionId, std::shared_ptr<AgentEventBuffer> buffer,
             AgentOutputThread& outputThread, Callbacks callbacks, QObject* parent = nullptr);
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

    // SIGKILL now to every process of the run that `snapshot` shows, for an owner that
    // ends many runs at once with one look at /proc.
    void kill(const AgentProcessTree::Snapshot& snapshot);

    int exitCode() const { return m_exitCode; }
    QString program() const { return m_command.executablePath; }
    // The end of what the child wrote on standard error.
    QByteArray standardErrorTail() const { return m_errorTail; }
    // What the program said of its run (once the run has ended).
    bool sawResult() const { return m_sawResult; }
    bool reportedFailure() const { return m_reportedFailure; }

    static constexpr qsizetype kErrorTailBytes = 8 * 1024;
    // Events handed to the owner per turn of the event loop, or about as many bytes of
    // envelopes, whichever comes first.
    static constexpr std::size_t kEventsPerTurn = 32;
    static constexpr qsizetype kEnvelopeBytesPerTurn = 16 * 1024;

private:
    void drain();
    void childExited(int exitCode, QProcess::ExitStatus exitStatus);
    void launchFailed(const QString& message);
    void finish(bool exitedCleanly, const std::optional<QString>& launchError);
    bool childAlive() const;
    void readError();

    const AgentCommand m_command;
    const QString m_workingDirectory;
    const std::shared_ptr<const AgentBackend> m_backend;
    const QString m_sessionId;
    const std::shared_ptr<AgentEventBuffer> m_buffer;
    AgentOutputThread& m_outputThread;
    const AgentProcessSweeper::RunKey m_key;
    Callbacks m_callbacks;
    QProcess m_process { this };
    std::shared_ptr<AgentRunOutput> m_output;
    // The batch being handed to the owner, and how far.
    std::optional<AgentRunOutput::Batch> m_batch;
    std::size_t m_position = 0;
    // Lives on the output thread; deleted there once this run is gone.
    AgentOutputReader* m_reader = nullptr;
    bool m_started = false;
    bool m_exited = false;
    bool m_exitedCleanly = false;
    bool m_ended = false;
    bool m_interrupted = false;
    bool m_killed = false;
    bool m_sawResult = false;
    bool m_reportedFailure = false;
    int m_exitCode = -1;
    QByteArray m_errorTail;
};

} // namespace tovan
