#include "ShellLauncher.h"

#include "PTYLogging.h"
#include "shared/HomePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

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

template <typename T, int (*init)(T*), int (*destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { m_valid = init(&m_value) == 0; }
    ~SpawnObject()
    {
        if (m_valid)
            destroy(&m_value);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    T* get() { return m_valid ? &m_value : nullptr; }

private:
    T m_value {};
    bool m_valid = false;
};
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using SpawnActions
    = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

} // namespace

QString expandTilde(const QString& path)
{
    return expandHome(path, QDir::homePath());
}

ShellSources ShellSources::of(const QProcessEnvironment& environment, uid_t user)
{
    ShellSources sources;
    if (environment.contains(QStringLiteral("SHELL")))
        sources.shellVariable = environment.value(QStringLiteral("SHELL"));
    sources.home = environment.value(QStringLiteral("HOME"));

    // getpwuid_r, not getpwuid: shells start on worker threads.
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? std::size_t(suggested) : 4096);
    passwd entry {};
    passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE
           && buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 2);
    if (error == 0 && found) {
        if (found->pw_shell && *found->pw_shell)
            sources.loginShell = QFile::decodeName(found->pw_shell);
        if (sources.home.isEmpty() && found->pw_dir)
            sources.home = QFile::decodeName(found->pw_dir);
    }
    return sources;
}

std::optional<QString> chooseShell(const ShellSources& sources)
{
    QStringList candidates;
    if (sources.shellVariable)
        candidates << expandHome(*sources.shellVariable, sources.home);
    if (sources.loginShell)
        candidates << *sources.loginShell;
    candidates << QStringLiteral("/bin/sh");
    for (const QString& candidate : candidates)
        if (!candidate.isEmpty() && QFileInfo::exists(candidate))
            return candidate;
    return std::nullopt;
}

std::optional<QString> startDirectory(const std::optional<QString>& workingDirectory)
{
    if (!workingDirectory || workingDirectory->isEmpty())
        return std::nullopt;
    const QFileInfo info(expandTilde(*workingDirectory));
    // A folder the shell could not enter leaves it in the host's, as a missing one does.
    if (info.exists() && info.isDir() && info.isExecutable())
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

    const auto shell = chooseShell(ShellSources::of(QProcessEnvironment::systemEnvironment(), ::getuid()));
    if (!shell)
        return Error { QStringLiteral("No shell found") };
    const auto directory = startDirectory(workingDirectory);

    winsize size {};
    size.ws_row = 24;
    size.ws_col = 80;
    ::ioctl(master.get(), TIOCSWINSZ, &size);
    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);

    // posix_spawn shares the host's memory with the child until it has exec'd, rather than
    // copying every page table as fork does and tearing the copy down at exec: starting
    // fifty shells at once must not hold up every phone. It returns once the shell runs,
    // with the reason if it could not.
    SpawnAttributes attributes;
    SpawnActions actions;
    if (!attributes.get() || !actions.get())
        return launchFailure(ENOMEM);
    int error = 0;
    const auto step = [&error](int result) {
        if (error == 0)
            error = result;
    };
    sigset_t everySignal;
    sigset_t noSignal;
    ::sigfillset(&everySignal);
    ::sigemptyset(&noSignal);
    // A session of its own, whose controlling terminal is the first one it opens without
    // O_NOCTTY, and the default handling of every signal, whatever the host ignores or blocks.
    step(::posix_spawnattr_setflags(attributes.get(),
                                    POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    step(::posix_spawnattr_setsigdefault(attributes.get(), &everySignal));
    step(::posix_spawnattr_setsigmask(attributes.get(), &noSignal));
    step(::posix_spawn_file_actions_addopen(actions.get(), 0, slaveName, O_RDWR, 0));
    step(::posix_spawn_file_actions_adddup2(actions.get(), 0, 1));
    step(::posix_spawn_file_actions_adddup2(actions.get(), 0, 2));
    const QByteArray directoryPath = directory ? QFile::encodeName(*directory) : QByteArray();
    if (directory)
        step(::posix_spawn_file_actions_addchdir_np(actions.get(), directoryPath.constData()));
    // Whatever the host holds stays with it, close-on-exec or not.
    step(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
    if (error != 0)
        return launchFailure(error);

    const QByteArray shellPath = QFile::encodeName(*shell);
    char loginFlag[] = "-l";
    char* const argv[] = { const_cast<char*>(shellPath.constData()), loginFlag, nullptr };
    pid_t pid = 0;
    error = ::posix_spawn(&pid, shellPath.constData(), actions.get(), attributes.get(), argv, environ);
    if (error != 0)
        return launchFailure(error);
    // The shell has the terminal open now; the host's copy of it goes.
    slave.reset();
    return LaunchedShell { std::move(master), pid };
}

} // namespace tovan
