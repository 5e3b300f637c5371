#include "GitProcess.h"

#include "shared/UniqueFd.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace tovan {

namespace {

// How often a waiting run looks for a stop request; the program's exit wakes it at once.
constexpr int kStopPollMilliseconds = 100;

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

Error startFailure(int error)
{
    return Error { qt_error_string(error) };
}

// Appends what `fd` has now; false once it is at its end (or broken).
bool readAvailable(int fd, QByteArray& into)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

// A descriptor that becomes readable when `pid` exits. Through syscall(): the header of
// glibc 2.36 declares pidfd_open without C linkage.
UniqueFd openPidfd(pid_t pid)
{
    return UniqueFd(int(::syscall(SYS_pidfd_open, pid, 0)));
}

// Waits for `pid` to have exited, reaping it.
int reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

} // namespace

Result<GitProcess::Exit> GitProcess::run(const QString& program, const QStringList& arguments,
                                         const QString& workingDirectory, const QProcessEnvironment& environment,
                                         std::stop_token stop)
{
    int outputPipe[2];
    int errorPipe[2];
    if (::pipe2(outputPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return startFailure(errno);
    UniqueFd outputRead(outputPipe[0]), outputWrite(outputPipe[1]);
    if (::pipe2(errorPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return startFailure(errno);
    UniqueFd errorRead(errorPipe[0]), errorWrite(errorPipe[1]);
    // The child's ends block, as a program expects of its output.
    ::fcntl(outputWrite.get(), F_SETFL, 0);
    ::fcntl(errorWrite.get(), F_SETFL, 0);

    SpawnAttributes attributes;
    SpawnActions actions;
    if (!attributes.get() || !actions.get())
        return startFailure(ENOMEM);
    int error = 0;
    const auto step = [&error](int result) {
        if (error == 0)
            error = result;
    };
    sigset_t everySignal;
    sigset_t noSignal;
    ::sigfillset(&everySignal);
    ::sigemptyset(&noSignal);
    // The host blocks SIGINT and SIGTERM process-wide (its signal watcher reads them): left
    // as they are, git and everything it starts could not be interrupted. Without a
    // controlling terminal nothing git starts (ssh asking for a passphrase, a credential
    // helper) can wait on the host's terminal.
    step(::posix_spawnattr_setflags(attributes.get(),
                                    POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    step(::posix_spawnattr_setsigdefault(attributes.get(), &everySignal));
    step(::posix_spawnattr_setsigmask(attributes.get(), &noSignal));
    step(::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0));
    step(::posix_spawn_file_actions_adddup2(actions.get(), outputWrite.get(), 1));
    step(::posix_spawn_file_actions_adddup2(actions.get(), errorWrite.get(), 2));
    const QByteArray directory = QFile::encodeName(workingDirectory);
    if (!directory.isEmpty())
        step(::posix_spawn_file_actions_addchdir_np(actions.get(), directory.constData()));
    step(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
    if (error != 0)
        return startFailure(error);

    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> argumentBytes { path };
    for (const QString& argument : arguments)
        argumentBytes.push_back(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& argument : argumentBytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> variables;
    for (const QString& variable : environment.toStringList())
        variables.push_back(variable.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    error = ::posix_spawnp(&pid, path.constData(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (error != 0)
        return startFailure(error);
    outputWrite.reset();
    errorWrite.reset();
    // Readable once the program has exited, whoever still holds its output open.
    const UniqueFd exited = openPidfd(pid);

    Exit result;
    bool outputOpen = true;
    bool errorOpen = true;
    bool running = true;
    while (running) {
        if (stop.stop_requested()) {
            // git leads a process group of its own: its helpers (the one that waits on the
            // network, say) go with it.
            ::kill(-pid, SIGKILL);
            reap(pid);
            return Error { QStringLiteral("The host is shutting down") };
        }
        std::array<pollfd, 3> fds { pollfd { outputOpen ? outputRead.get() : -1, POLLIN, 0 },
                                    pollfd { errorOpen ? errorRead.get() : -1, POLLIN, 0 },
                                    pollfd { exited.get(), POLLIN, 0 } };
        // Without a pidfd (a very old kernel) the end of the output stands for the exit.
        if (!exited && !outputOpen && !errorOpen)
            break;
        if (::poll(fds.data(), fds.size(), kStopPollMilliseconds) < 0 && errno != EINTR)
            break;
        if (outputOpen && fds[0].revents)
            outputOpen = readAvailable(outputRead.get(), result.standardOutput);
        if (errorOpen && fds[1].revents)
            errorOpen = readAvailable(errorRead.get(), result.standardError);
        running = !(exited && fds[2].revents);
    }
    // What it wrote before it exited is in the pipes still.
    if (outputOpen)
        readAvailable(outputRead.get(), result.standardOutput);
    if (errorOpen)
        readAvailable(errorRead.get(), result.standardError);
    const int status = reap(pid);
    result.signalled = WIFSIGNALED(status);
    result.code = result.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

} // namespace tovan
