#include "AgentCLIProcess.h"

#include "AgentLogging.h"
#include "shared/ChildSignals.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcAgent, "Agent")

using namespace Qt::StringLiterals;

namespace tovan::AgentCLIProcess {

namespace {

QString decodedOrEmpty(const QByteArray& bytes)
{
    return bytes.isValidUtf8() ? QString::fromUtf8(bytes) : QString();
}

// One run. It owns its child and lives until the child has ended, also after a time-out
// has been reported, so the child is never killed or waited for on this thread; at the
// latest it goes with the application, which ends a child still running then.
class Run final : public QObject {
public:
    enum class AtTimeLimit { leaveRunning, end };

    Run(AtTimeLimit atTimeLimit, QObject* context, Completion done)
        : QObject(QCoreApplication::instance())
        , m_atTimeLimit(atTimeLimit)
        , m_context(context)
        , m_done(std::move(done))
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { timedOut(); });
        connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] { drain(); });
        connect(&m_process, &QProcess::readyReadStandardError, this, [this] { drain(); });
        connect(&m_process, &QProcess::finished, this,
                [this](int exitCode, QProcess::ExitStatus) { finished(exitCode); });
        // Queued: start() may report some failures before it returns.
        connect(
            &m_process, &QProcess::errorOccurred, this,
            [this](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart)
                    launchFailed(m_process.errorString());
            },
            Qt::QueuedConnection);
    }

    ~Run() override
    {
        // Only reached early when the application ends: the child ends with it, unreported.
        m_process.disconnect(this);
        if (m_process.state() != QProcess::NotRunning) {
            endSession();
            m_process.kill();
            m_process.waitForFinished(1000);
        }
    }

    void start(const AgentCommand& command, const QProcessEnvironment& environment, std::chrono::milliseconds limit)
    {
        m_program = command.executablePath;
        // A path, never a name to search for: a program that is not installed is reported
        // as missing instead of whatever of that name lies on PATH or in this directory.
        if (!QDir::isAbsolutePath(command.executablePath)) {
            const QString message = command.executablePath + u": "_s + QString::fromLocal8Bit(std::strerror(ENOENT));
            QMetaObject::invokeMethod(
                this, [this, message] { launchFailed(message); }, Qt::QueuedConnection);
            return;
        }
        m_process.setProgram(command.executablePath);
        m_process.setArguments(command.arguments);
        m_process.setProcessEnvironment(environment);
        m_process.setStandardInputFile(QProcess::nullDevice());
        if (m_atTimeLimit == AtTimeLimit::end) {
            // Its own session: the group to end at the time limit, and no controlling
            // terminal that an interactive shell could take over.
            m_process.setChildProcessModifier([] {
                resetSignalsForExec();
                ::setsid();
            });
        } else {
            m_process.setChildProcessModifier([] { resetSignalsForExec(); });
        }
        m_timer.start(limit);
        m_process.start();
    }

private:
    void drain()
    {
        const QByteArray out = m_process.readAllStandardOutput();
        const QByteArray err = m_process.readAllStandardError();
        if (m_delivered)
            return;
        keep(m_standardOutput, out);
        keep(m_standardError, err);
    }

    void keep(QByteArray& kept, const QByteArray& more) const
    {
        if (m_atTimeLimit == AtTimeLimit::leaveRunning)
            kept += more;
        else if (kept.size() < kAskOutputLimit)
            kept += more.left(kAskOutputLimit - kept.size());
    }

    // The child's session is its process group; its leader is not reaped before finished(),
    // so the group is still this child's.
    void endSession()
    {
        if (m_atTimeLimit != AtTimeLimit::end)
            return;
        if (const qint64 pid = m_process.processId(); pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
    }

    void finished(int exitCode)
    {
        drain();
        m_timer.stop();
        deliver(AgentCLIOutput { decodedOrEmpty(m_standardOutput), decodedOrEmpty(m_standardError), exitCode,
                                 m_standardOutput });
        deleteLater();
    }

    void launchFailed(const QString& message)
    {
        m_timer.stop();
        qCDebug(lcAgent) << "Cannot run" << m_program << ":" << message;
        deliver(AgentCLIRunError { AgentCLIRunError::Kind::launchFailed, message });
        deleteLater();
    }

    void timedOut()
    {
        if (m_atTimeLimit == AtTimeLimit::end) {
            qCInfo(lcAgent) << m_program << "did not answer in time; ended";
            endSession();
        } else {
            qCInfo(lcAgent) << m_program << "did not finish in time; left running, its output is dropped";
        }
        deliver(AgentCLIRunError { AgentCLIRunError::Kind::timeout, QString() });
        m_standardOutput.clear();
        m_standardError.clear();
    }

    void deliver(Result<AgentCLIOutput, AgentCLIRunError> result)
    {
        if (m_delivered)
            return;
        m_delivered = true;
        Completion done = std::move(m_done);
        m_done = nullptr;
        if (m_context)
            done(std::move(result));
    }

    const AtTimeLimit m_atTimeLimit;
    QPointer<QObject> m_context;
    Completion m_done;
    QProcess m_process { this };
    QTimer m_timer { this };
    QString m_program;
    QByteArray m_standardOutput;
    QByteArray m_standardError;
    bool m_delivered = false;
};

} // namespace

void run(const AgentCommand& command, const QProcessEnvironment& hostEnvironment, std::chrono::milliseconds timeLimit,
         QObject* context, Completion done)
{
    auto* run = new Run(Run::AtTimeLimit::leaveRunning, context, std::move(done));
    run->start(command, launchEnvironment(command, hostEnvironment), timeLimit);
}

void ask(const AgentCommand& command, const QProcessEnvironment& hostEnvironment, std::chrono::milliseconds timeLimit,
         QObject* context, Completion done)
{
    auto* run = new Run(Run::AtTimeLimit::end, context, std::move(done));
    run->start(command, launchEnvironment(command, hostEnvironment), timeLimit);
}

void run(const AgentCommand& command, std::chrono::milliseconds timeLimit, QObject* context, Completion done)
{
    run(command, QProcessEnvironment::systemEnvironment(), timeLimit, context, std::move(done));
}

} // namespace tovan::AgentCLIProcess
