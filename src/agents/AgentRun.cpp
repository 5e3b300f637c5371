#include "AgentRun.h"

#include "AgentLogging.h"
#include "shared/ChildSignals.h"

#include <QDir>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/prctl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tovan {

namespace {

// Lines handled per turn of the event loop before the rest waits for the next turn, so
// that a program printing megabytes at once delays terminal output by one slice only.
constexpr qsizetype kBytesPerTurn = 8 * 1024;

} // namespace

AgentRun::AgentRun(AgentCommand command, QProcessEnvironment environment, QString workingDirectory, Callbacks callbacks,
                   QObject* parent)
    : QObject(parent)
    , m_command(std::move(command))
    , m_workingDirectory(std::move(workingDirectory))
    , m_callbacks(std::move(callbacks))
{
    m_process.setProgram(m_command.executablePath);
    m_process.setArguments(m_command.arguments);
    m_process.setProcessEnvironment(environment);
    m_process.setStandardInputFile(QProcess::nullDevice());
    if (!m_workingDirectory.isEmpty())
        m_process.setWorkingDirectory(m_workingDirectory);
    // The host's blocked SIGINT must not reach the program, or a stop could never be
    // the gentle one. Its own process group, and the subreaper of what it starts, so that
    // the run's processes stay findable beneath it.
    m_process.setChildProcessModifier([] {
        resetSignalsForExec();
        ::setpgid(0, 0);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    });
    // The tree is looked at while a stopped program ends its tools: what it starts in
    // the meantime is known when the time for the kill comes.
    m_treeWatch.setInterval(100);
    connect(&m_treeWatch, &QTimer::timeout, this, &AgentRun::watchTree);

    connect(&m_process, &QProcess::readyReadStandardOutput, this, &AgentRun::readOutput);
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
    if (!childAlive()) {
        AgentProcessTree::killAll(m_tree);
        return;
    }
    m_process.disconnect(this);
    watchTree();
    killTree();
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
    m_process.start();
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
    if (!childAlive())
        return;
    const auto pid = static_cast<pid_t>(m_process.processId());
    if (m_interrupted)
        return;
    m_interrupted = true;
    watchTree();
    m_treeWatch.start();
    ::kill(pid, SIGINT);
    // While the child is not reaped its identifier cannot name another process group.
    QTimer::singleShot(killDelay, this, [this, pid] {
        if (childAlive()) {
            qCInfo(lcAgent, "Agent process %d did not end after SIGINT; killing the run's processes", int(pid));
            watchTree();
            killTree();
        }
    });
}

void AgentRun::watchTree()
{
    if (childAlive())
        AgentProcessTree::merge(m_tree, AgentProcessTree::collect(static_cast<pid_t>(m_process.processId())));
}

void AgentRun::killTree()
{
    if (childAlive())
        ::killpg(static_cast<pid_t>(m_process.processId()), SIGKILL);
    AgentProcessTree::killAll(m_tree);
}

void AgentRun::readError()
{
    m_errorTail += m_process.readAllStandardError();
    if (m_errorTail.size() > kErrorTailBytes)
        m_errorTail.remove(0, m_errorTail.size() - kErrorTailBytes);
}

void AgentRun::readOutput()
{
    m_buffer += m_process.readAllStandardOutput();
    if (!m_processingScheduled)
        processBuffered();
}

void AgentRun::processBuffered()
{
    m_processingScheduled = false;
    qsizetype begin = 0;
    qsizetype budget = kBytesPerTurn;
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n', std::max(begin, m_scanned));
        if (end < 0)
            break;
        if (budget <= 0) {
            m_processingScheduled = true;
            QMetaObject::invokeMethod(this, &AgentRun::processBuffered, Qt::QueuedConnection);
            break;
        }
        const QByteArrayView line(m_buffer.constData() + begin, end - begin);
        budget -= line.size() + 1;
        begin = end + 1;
        m_callbacks.onLine(line, false);
    }
    m_buffer.remove(0, begin);
    // Bytes already searched for a line feed are not searched again.
    m_scanned = m_processingScheduled ? 0 : m_buffer.size();
    if (m_processingScheduled || !m_exited)
        return;
    if (!m_buffer.isEmpty())
        m_callbacks.onLine(m_buffer, true);
    m_buffer.clear();
    finish(m_exitedCleanly, std::nullopt);
}

void AgentRun::childExited(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (m_exited)
        return;
    m_exited = true;
    m_exitedCleanly = exitStatus == QProcess::NormalExit && exitCode == 0;
    m_exitCode = exitStatus == QProcess::NormalExit ? exitCode : -1;
    m_treeWatch.stop();
    // A stopped program may have left tools behind; nothing of a stopped run outlives it.
    if (m_interrupted)
        AgentProcessTree::killAll(m_tree);
    readError();
    m_buffer += m_process.readAllStandardOutput();
    if (!m_processingScheduled)
        processBuffered();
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
