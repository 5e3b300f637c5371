/*
 * Runs one thread that gives queued feeds a slice each in turn. schedule() adds a feed at the
 * back, and run() puts it there again while feedSome() reports more.
 */
#include "TerminalModelThread.h"

#include "TerminalModelFeed.h"

#include <pthread.h>

namespace tovan {

TerminalModelThread::TerminalModelThread()
    : m_thread([this] { run(); })
{
    ::pthread_setname_np(m_thread.native_handle(), "terminal-model");
}

TerminalModelThread::~TerminalModelThread()
{
    {
        const std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    // Stopping wins over a hold and over queued feeds, which stay unfed; join() waits for a slice
    // in progress.
    m_wake.notify_one();
    m_thread.join();
}

std::shared_ptr<TerminalModelFeed> TerminalModelThread::newFeed(int cols, int rows)
{
    // Shared ownership is required, since the feed queues itself through weak_from_this(). It also
    // keeps a reference to this thread, which must outlive it.
    return std::make_shared<TerminalModelFeed>(*this, cols, rows);
}

void TerminalModelThread::schedule(std::weak_ptr<TerminalModelFeed> feed)
{
    bool wasIdle = false;
    {
        const std::lock_guard lock(m_lock);
        wasIdle = m_queue.empty();
        m_queue.push_back(std::move(feed));
    }
    // A busy thread comes back to the queue by itself.
    if (wasIdle)
        m_wake.notify_one();
}

void TerminalModelThread::hold(bool held)
{
    {
        const std::lock_guard lock(m_lock);
        m_held = held;
    }
    // A hold does not interrupt a running slice; it takes effect at the next wait.
    m_wake.notify_one();
}

void TerminalModelThread::run()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || (!m_held && !m_queue.empty()); });
        if (m_stopping)
            return;
        std::weak_ptr<TerminalModelFeed> next = std::move(m_queue.front());
        m_queue.pop_front();
        // Unlocked while feeding, so schedule() does not block a reading thread for a whole slice.
        lock.unlock();
        // A session that is gone needs nothing more; one with more waiting goes to the back.
        const std::shared_ptr<TerminalModelFeed> feed = next.lock();
        const bool more = feed && feed->feedSome();
        lock.lock();
        if (more)
            m_queue.push_back(std::move(next));
    }
}

} // namespace tovan
