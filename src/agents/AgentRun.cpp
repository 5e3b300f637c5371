#include "AgentRun.h"

#include "AgentLogging.h"

#include <QDir>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>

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
    m_process.setStandardErrorFile(QProcess::nullDevice());
    if (!m_workingDirectory.isEmpty())
        m_process.setWorkingDirectory(m_workingDirectory);
    // Its own process group, so that a stop reaches the tools it started too.
    m_process.setChildProcessModifier([] { ::setpgid(0, 0); });

    connect(&m_process, &QProcess::readyReadStandardOutput, this, &AgentRun::readOutput);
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
    if (!childAlive())
        return;
    m_process.disconnect(this);
    ::killpg(static_cast<pid_t>(m_process.processId()), SIGKILL);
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
        const QString message = m_command.executablePath + u": "_s + QString::fromLocal8Bit(std::strerror(ENOENT));
        QMetaObject::invokeMethod(
            this, [this, message] { launchFailed(message); }, Qt::QueuedConnection);
        return;
    }
    m_process.start();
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
    ::kill(pid, SIGINT);
    // While the child is not reaped its identifier cannot name another process group.
    QTimer::singleShot(killDelay, this, [this, pid] {
        if (childAlive()) {
            qCDebug(lcAgent, "Agent process %d ignored SIGINT; killing its process group", int(pid));
            ::killpg(pid, SIGKILL);
        }
    });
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
