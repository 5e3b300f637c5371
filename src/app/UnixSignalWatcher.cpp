/*
 * Turns Unix signals into a Qt signal: they are blocked so that they stay pending, a signalfd
 * makes them readable, and a socket notifier has the event loop read them and emit received().
 */
#include "UnixSignalWatcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tovan {

namespace {
sigset_t maskOf(std::initializer_list<int> signalList)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : signalList)
        sigaddset(&mask, s);
    return mask;
}
} // namespace

void UnixSignalWatcher::blockForProcess(std::initializer_list<int> signalList)
{
    const sigset_t mask = maskOf(signalList);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

UnixSignalWatcher::UnixSignalWatcher(std::initializer_list<int> signalList, QObject* parent)
    : QObject(parent)
{
    // A signalfd only gets signals that are blocked; otherwise their default action would end the
    // process. Repeating an earlier block changes nothing.
    blockForProcess(signalList);
    const sigset_t mask = maskOf(signalList);
    m_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0)
        return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UnixSignalWatcher::readSignals);
}

UnixSignalWatcher::~UnixSignalWatcher()
{
    // Goes before the descriptor is closed, so it never watches a closed number.
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

void UnixSignalWatcher::readSignals()
{
    signalfd_siginfo info {};
    // The descriptor is non-blocking, so the loop ends when nothing is pending.
    while (::read(m_fd, &info, sizeof info) == ssize_t(sizeof info))
        Q_EMIT received(int(info.ssi_signo));
}

} // namespace tovan
