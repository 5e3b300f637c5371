#include "ShellLauncher.h"

#include "PTYLogging.h"
#include "shared/ChildSignals.h"
#include "shared/HomePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace tovan {

namespace {

Error failure(const char* what, int error)
{
    return { QLatin1String(what) + QString::number(error) };
}

Error launchFailure(int error)
{
    return { QStringLiteral("Process launch failed: ") + qt_error_string(error) };
}

void configureLineDiscipline(int slave)
{
    termios attributes {};
    if (::tcgetattr(slave, &attributes) != 0) {
        const int error = errno;
        qCWarning(lcPTY, "tcgetattr failed for PTY slave fd=%d: errno=%d %s", slave, error,
                  qUtf8Printable(qt_error_string(error)));
        return;
    }
    attributes.c_iflag |= ICRNL | IXON | IXOFF;
    attributes.c_lflag |= ECHO | ECHOE | ECHOK | ISIG | ICANON | IEXTEN;
    attributes.c_cc[VERASE] = 0x7F;
    if (::tcsetattr(slave, TCSANOW, &attributes) != 0) {
        const int error = errno;
        qCWarning(lcPTY, "tcsetattr failed for PTY slave fd=%d: errno=%d %s", slave, error,
                  qUtf8Printable(qt_error_string(error)));
    }
}

// Everything the child needs, computed before fork: after fork only async-signal-safe calls.
struct ChildPlan {
    const char* shell;
    char* const* argv;
    const char* directory; // null: inherit the host's
    int slave;
    int errorPipe;
    int maxFd;
};

// Closes [first, last]; a negative `last` means every descriptor from `first` on.
void closeDescriptors(int first, int last, int maxFd)
{
    if (last >= 0 && first > last)
        return;
    if (::close_range(static_cast<unsigned>(first), last < 0 ? ~0U : static_cast<unsigned>(last), 0) == 0)
        return;
    for (int fd = first; fd <= (last < 0 ? maxFd - 1 : last); ++fd)
        ::close(fd);
}

[[noreturn]] void reportAndExit(int errorPipe, int error)
{
    (void)!::write(errorPipe, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& plan)
{
    // A shell must start with the default signal handling, whatever the host blocks.
    resetSignalsForExec();

    // Both move above 2 first: the dup2 calls below must not clobber them, and a dup2 of
    // a descriptor onto itself would keep its close-on-exec flag.
    const int slave = ::fcntl(plan.slave, F_DUPFD, 3);
    const int errorPipe = ::fcntl(plan.errorPipe, F_DUPFD_CLOEXEC, 3);
    if (slave < 0 || errorPipe < 0)
        reportAndExit(plan.errorPipe, errno);

    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd)
        ::dup2(slave, fd);
    if (plan.directory)
        (void)!::chdir(plan.directory);
    closeDescriptors(3, errorPipe - 1, plan.maxFd);
    closeDescriptors(errorPipe + 1, -1, plan.maxFd);

    ::execve(plan.shell, plan.argv, environ);
    reportAndExit(errorPipe, errno);
}

} // namespace

QString expandTilde(const QString& path)
{
    return expandHome(path, QDir::homePath());
}

std::optional<QString> chooseShell()
{
    const QString preferred
        = qEnvironmentVariableIsSet("SHELL") ? expandTilde(qEnvironmentVariable("SHELL")) : QStringLiteral("/bin/zsh");
    for (const QString& candidate : { preferred, QStringLiteral("/bin/zsh"), QStringLiteral("/bin/bash") })
        if (!candidate.isEmpty() && QFileInfo::exists(candidate))
            return candidate;
    return std::nullopt;
}

std::optional<QString> startDirectory(const std::optional<QString>& workingDirectory)
{
    if (!workingDirectory || workingDirectory->isEmpty())
        return std::nullopt;
    const QFileInfo info(expandTilde(*workingDirectory));
    if (info.exists() && info.isDir())
        return info.absoluteFilePath();
    return std::nullopt;
}

Result<LaunchedShell> launchShell(const std::optional<QString>& workingDirectory)
{
    // O_NOCTTY: a host that is a session leader without a terminal (a service) would
    // otherwise adopt the terminal and receive its hang-up. O_CLOEXEC: processes that other
    // threads start meanwhile (git, agents) must not inherit either side.
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master)
        return failure("posix_openpt failed: ", errno);
    if (::grantpt(master.get()) != 0)
        return failure("grantpt failed: ", errno);
    if (::unlockpt(master.get()) != 0)
        return failure("unlockpt failed: ", errno);
    char slaveName[128];
    if (::ptsname_r(master.get(), slaveName, sizeof slaveName) != 0)
        return Error { QStringLiteral("ptsname failed") };
    UniqueFd slave(::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave)
        return failure("open slave failed: ", errno);

    configureLineDiscipline(slave.get());

    const auto shell = chooseShell();
    if (!shell)
        return Error { QStringLiteral("No shell found") };
    const auto directory = startDirectory(workingDirectory);

    winsize size {};
    size.ws_row = 24;
    size.ws_col = 80;
    ::ioctl(master.get(), TIOCSWINSZ, &size);
    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);

    // Reports a failed exec: closed unread on success (close-on-exec), one errno otherwise.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return launchFailure(errno);
    UniqueFd errorRead(pipeFds[0]);
    UniqueFd errorWrite(pipeFds[1]);

    const QByteArray shellPath = QFile::encodeName(*shell);
    const QByteArray directoryPath = directory ? QFile::encodeName(*directory) : QByteArray();
    char loginFlag[] = "-l";
    char* const argv[] = { const_cast<char*>(shellPath.constData()), loginFlag, nullptr };
    ChildPlan plan { shellPath.constData(),
                     argv,
                     directory ? directoryPath.constData() : nullptr,
                     slave.get(),
                     errorWrite.get(),
                     static_cast<int>(::sysconf(_SC_OPEN_MAX)) };

    const pid_t pid = ::fork();
    if (pid < 0)
        return launchFailure(errno);
    if (pid == 0)
        runChild(plan);

    // From here only the child holds the slave.
    errorWrite.reset();
    slave.reset();

    // Returns as soon as the child has exec'd (or failed to): microseconds, as with posix_spawn.
    int childError = 0;
    ssize_t n = 0;
    do {
        n = ::read(errorRead.get(), &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof childError)) {
        // The child exits right after reporting.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return launchFailure(childError);
    }
    return LaunchedShell { std::move(master), pid };
}

} // namespace tovan
