#include "AgentRun.h"

#include "AgentLogging.h"
#include "AgentOutputThread.h"
#include "shared/ChildSignals.h"
#include "shared/UniqueFd.h"

#include <QDir>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tovan {

AgentRun::AgentRun(AgentCommand command, QProcessEnvironment environment, QString workingDirectory,
                   std::shared_ptr<const AgentBackend> backend, QString sessionId,
                   std::shared_ptr<AgentEventBuffer> buffer, AgentOutputThread& outputThread, Callbacks callbacks,
                   QObject* parent)
    : QObject(parent)
    , m_command(std::move(command))
    , m_workingDirectory(std::move(workingDirectory))
    , m_backend(std::move(backend))
    , m_sessionId(std::move(sessionId))
    , m_buffer(std::move(buffer))
    , m_outputThread(outputThread)
    , m_key(AgentProcessSweeper::newRunKey())
    , m_callbacks(std::move(callbacks))
    , m_output(std::make_shared<AgentRunOutput>(&outputThread.ownerContext(), [this] { drain(); }))
{
    m_process.setProgram(m_command.executablePath);
    m_process.setArguments(m_command.arguments);
    m_process.setProcessEnvironment(environment);
    m_process.setStandardInputFile(QProcess::nullDevice());
    // Standard output is a pipe of the run's own, read on the output thread.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    if (!m_workingDirectory.isEmpty())
        m_process.setWorkingDirectory(m_workingDirectory);

    connect(&m_process, &QProcess::readyReadStandardError, this, &AgentRun::readError);
    connect(&m_process, &QProcess::finished, this, &AgentRun::childExited);
    // Queued: start() may report some failures before it returns.
    connect(
        &m_process, &QProcess::errorOccurred, this,
        [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                launchFailed(m_process.errorString());
        },
        Qt::QueuedConnection);
}

AgentRun::~AgentRun()
{
    m_output->close();
    if (m_reader)
        m_reader->deleteLater();
    if (!childAlive())
        return;
    m_process.disconnect(this);
    if (!m_killed)
        kill(AgentProcessTree::Snapshot::take());
    // Reaps the child, which SIGKILL ends at once.
    m_process.waitForFinished(2000);
}

void AgentRun::start()
{
    if (m_started)
        return;
    m_started = true;
    // A path, never a name to search for: a program that is not installed is reported as
    // missing instead of whatever of that name lies on PATH.
    if (!QDir::isAbsolutePath(m_command.executablePath)) {
        m_started = false;
        refuse(m_command.executablePath + u": "_s + QString::fromLocal8Bit(std::strerror(ENOENT)));
        return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        m_started = false;
        refuse(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    // The host's blocked SIGINT must not reach the program, or a stop could never be
    // the gentle one. Its own process group, and the subreaper of what it starts, so that
    // the run's processes stay findable beneath it.
    m_process.setChildProcessModifier([output = writeEnd.get()] {
        if (output == STDOUT_FILENO)
            ::fcntl(output, F_SETFD, 0);
        else
            ::dup2(output, STDOUT_FILENO);
        resetSignalsForExec();
        ::setpgid(0, 0);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    });
    m_process.start();
    // Only the child writes: the end of its output is the end of its writers.
    writeEnd.reset();
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_reader = new AgentOutputReader(std::move(readEnd), m_backend, m_sessionId, m_buffer, m_output);
    m_reader->moveToThread(&m_outputThread.thread());
    QMetaObject::invokeMethod(m_reader, &AgentOutputReader::start, Qt::QueuedConnection);
}

void AgentRun::refuse(const QString& why)
{
    if (m_started)
        return;
    m_started = true;
    QMetaObject::invokeMethod(
        this, [this, why] { launchFailed(why); }, Qt::QueuedConnection);
}

bool AgentRun::childAlive() const
{
    return m_started && !m_exited && m_process.state() != QProcess::NotRunning && m_process.processId() > 0;
}

void AgentRun::interrupt(std::chrono::milliseconds killDelay)
{
    if (!childAlive() || m_interrupted)
        return;
    const auto pid = static_cast<pid_t>(m_process.processId());
    m_interrupted = true;
    m_output->markInterrupted();
    // What it has started, and starts while it ends its tools, is known when the time
    // for the kill comes.
    if (const auto root = AgentProcessTree::memberOf(pid))
        m_outputThread.sweeper().interrupt(m_key, *root);
    else
        ::kill(pid, SIGINT);
    // While the child is not reaped its identifier cannot name another process group.
    QTimer::singleShot(killDelay, this, [this, pid] {
        if (childAlive()) {
            qCInfo(lcAgent, "Agent process %d did not end after SIGINT; killing the run's processes", int(pid));
            ::killpg(pid, SIGKILL);
            m_outputThread.sweeper().kill(m_key);
        }
    });
}

void AgentRun::kill(const AgentProcessTree::Snapshot& snapshot)
{
    if (!childAlive() || std::exchange(m_killed, true))
        return;
    const auto pid = static_cast<pid_t>(m_process.processId());
    ::killpg(pid, SIGKILL);
    if (const auto root = snapshot.member(pid))
        AgentProcessTree::killReached(snapshot.beneath(*root), snapshot);
    if (m_interrupted)
        m_outputThread.sweeper().kill(m_key);
}

void AgentRun::readError()
{
    m_errorTail += m_process.readAllStandardError();
    if (m_errorTail.size() > kErrorTailBytes)
        m_errorTail.remove(0, m_errorTail.size() - kErrorTailBytes);
}

void AgentRun::childExited(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (m_exited)
        return;
    m_exited = true;
    m_exitedCleanly = exitStatus == QProcess::NormalExit && exitCode == 0;
    m_exitCode = exitStatus == QProcess::NormalExit ? exitCode : -1;
    // A stopped program may have left tools behind; nothing of a stopped run outlives it.
    if (m_interrupted)
        m_outputThread.sweeper().kill(m_key);
    readError();
    if (m_reader)
        QMetaObject::invokeMethod(m_reader, &AgentOutputReader::childExited, Qt::QueuedConnection);
}

void AgentRun::drain()
{
    if (m_ended)
        return;
    std::vector<Envelope> events;
    qsizetype bytes = 0;
    const auto handEvents = [&] {
        if (!events.empty() && m_callbacks.onEvents)
            m_callbacks.onEvents(events);
        events.clear();
    };
    bool ended = false;
    while (!ended && events.size() < kEventsPerTurn && bytes < kEnvelopeBytesPerTurn) {
        if (!m_batch || m_position == m_batch->pieces.size()) {
            handEvents();
            if (m_batch)
                m_output->giveBack(*std::exchange(m_batch, std::nullopt));
            AgentRunOutput::Taken taken = m_output->take();
            if (taken.resumeReader && m_reader)
                QMetaObject::invokeMethod(m_reader, &AgentOutputReader::resume, Qt::QueuedConnection);
            if (!taken.batch)
                return;
            m_batch = std::move(taken.batch);
            m_position = 0;
        }
        const AgentRunOutput::Piece& piece = m_batch->pieces[m_position++];
        if (const auto* event = std::get_if<AgentRunOutput::Event>(&piece)) {
            events.push_back(
                { event->sequence, QByteArrayView(m_batch->envelopes.constData() + event->offset, event->size) });
            bytes += event->size;
        } else if (const auto* named = std::get_if<AgentRunOutput::SessionNamed>(&piece)) {
            handEvents();
            if (m_callbacks.onSessionNamed)
                m_callbacks.onSessionNamed(named->cliSessionId);
        } else {
            const auto& end = std::get<AgentRunOutput::Ended>(piece);
            m_sawResult = end.sawResult;
            m_reportedFailure = end.reportedFailure;
            ended = true;
        }
    }
    handEvents();
    if (ended) {
        m_output->giveBack(*std::exchange(m_batch, std::nullopt));
        finish(m_exitedCleanly, std::nullopt);
        return;
    }
    // The rest waits for the next turn, behind whatever else the loop has to do.
    QMetaObject::invokeMethod(this, &AgentRun::drain, Qt::QueuedConnection);
}

void AgentRun::launchFailed(const QString& message)
{
    if (m_ended)
        return;
    qCInfo(lcAgent) << "Cannot start" << m_command.executablePath << ":" << message;
    m_exited = true;
    finish(false, message);
}

void AgentRun::finish(bool exitedCleanly, const std::optional<QString>& launchError)
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_callbacks.onEnded)
        m_callbacks.onEnded(*this, exitedCleanly, launchError);
}

} // namespace tovan
