#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tovan {

class TerminalModelFeed;

// The one thread that feeds every session's terminal model, off the thread that owns the
// sockets. Sessions are served in turn, a slice at a time, so one that floods its terminal
// does not hold the others' models back for long.
class TerminalModelThread {
public:
    TerminalModelThread();
    ~TerminalModelThread(); // stops the thread; models keep what they were fed

    TerminalModelThread(const TerminalModelThread&) = delete;
    TerminalModelThread& operator=(const TerminalModelThread&) = delete;

    std::shared_ptr<TerminalModelFeed> newFeed(int cols, int rows);
    void schedule(std::weak_ptr<TerminalModelFeed> feed);

    // While held, no model is fed here: output waits in the backlogs, which overflow as
    // they would for a thread that gets no processor time. For tests.
    void hold(bool held);

private:
    void run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::weak_ptr<TerminalModelFeed>> m_queue;
    bool m_stopping = false;
    bool m_held = false;
    std::thread m_thread; // last: starts once the rest exists
};

} // namespace tovan
