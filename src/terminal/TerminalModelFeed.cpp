/*
 * Buffers one session's output and feeds it in slices to its terminal model. Bytes go from
 * m_pending, by way of m_previous once that is full, into m_taken and from there into m_model.
 * m_lock guards the backlog and m_scheduled, m_modelLock guards the model and m_taken; where both
 * are held, m_modelLock is taken first. m_scheduled stays set from queueing until a turn finds
 * nothing waiting, so a feed is not queued twice.
 */
#include "TerminalModelFeed.h"

#include "TerminalModelThread.h"

#include <algorithm>

namespace tovan {

namespace {
// What the model thread feeds before it lets another session (or a resume) have a turn.
constexpr std::size_t kSliceBytes = 64 * 1024;
// A buffer that once held a flood is given back when it is this large.
constexpr std::size_t kKeepCapacity = 256 * 1024;

void release(std::vector<char>& buffer)
{
    // clear() keeps the capacity, so the memory is only given back by swapping with an empty
    // vector.
    if (buffer.capacity() > kKeepCapacity)
        std::vector<char>().swap(buffer);
}
} // namespace

TerminalModelFeed::TerminalModelFeed(TerminalModelThread& thread, int cols, int rows)
    : m_thread(thread)
    , m_model(std::clamp(cols, 1, kMaxCols), std::clamp(rows, 1, kMaxRows))
{
}

void TerminalModelFeed::append(QByteArrayView bytes)
{
    const std::lock_guard lock(m_lock);
    // With 1,000,000 bytes pending, 60,000 more would pass 1,048,576, so the pending buffer moves
    // to m_previous and the new bytes start an empty one. A single chunk above the limit is still
    // kept whole.
    if (m_pending.size() + static_cast<std::size_t>(bytes.size()) > kBacklogBytes && !m_pending.empty()) {
        // Full: the older buffer is given up, so the newest bytes are always kept.
        if (!m_previous.empty()) {
            m_previous.clear();
            m_lost = true;
        }
        m_previous.swap(m_pending);
    }
    m_pending.insert(m_pending.end(), bytes.data(), bytes.data() + bytes.size());
}

bool TerminalModelFeed::handOver()
{
    bool schedule = false;
    {
        const std::lock_guard lock(m_lock);
        if (m_scheduled || (m_pending.empty() && m_previous.empty()))
            return false;
        // Below 786,432 bytes nothing is queued and the caller has to follow up with
        // handOverNow().
        if (m_pending.size() < kHandOverBytes && m_previous.empty())
            return true;
        m_scheduled = schedule = true;
    }
    // Called after m_lock is released, so the thread's queue lock is never taken inside it.
    if (schedule)
        m_thread.schedule(weak_from_this());
    return false;
}

void TerminalModelFeed::handOverNow()
{
    {
        const std::lock_guard lock(m_lock);
        if (m_scheduled || (m_pending.empty() && m_previous.empty()))
            return;
        m_scheduled = true;
    }
    m_thread.schedule(weak_from_this());
}

bool TerminalModelFeed::takeWaiting()
{
    bool lost = false;
    {
        const std::lock_guard lock(m_lock);
        if (m_pending.empty() && m_previous.empty())
            return false;
        // m_taken must be empty here: the swap hands its storage back to the backlog, and leftover
        // bytes would be queued again as new output.
        if (m_previous.empty()) {
            m_taken.swap(m_pending);
        } else {
            m_taken.swap(m_previous);
            m_taken.insert(m_taken.end(), m_pending.begin(), m_pending.end());
            m_pending.clear();
        }
        lost = m_lost;
        m_lost = false;
    }
    m_takenFed = 0;
    // The lost bytes came before everything just taken, so the parser is reset before any of it is
    // fed.
    if (lost)
        m_model.resynchronize();
    return true;
}

void TerminalModelFeed::feedTaken(std::size_t limit)
{
    // A flood of plain lines: most of it would only scroll by.
    if (m_takenFed == 0) {
        // Asked only at the start of a batch, when all of it is in view.
        const QByteArrayView taken(m_taken.data(), static_cast<qsizetype>(m_taken.size()));
        if (const qsizetype skip = m_model.skippable(taken); skip > 0) {
            m_model.skip();
            m_takenFed = static_cast<std::size_t>(skip);
        }
    }
    const std::size_t n = std::min(limit, m_taken.size() - m_takenFed);
    m_model.feed(QByteArrayView(m_taken.data() + m_takenFed, static_cast<qsizetype>(n)));
    m_takenFed += n;
    if (m_takenFed == m_taken.size()) {
        m_taken.clear();
        m_takenFed = 0;
        release(m_taken);
    }
}

bool TerminalModelFeed::feedSome()
{
    const std::lock_guard model(m_modelLock);
    if (m_taken.empty() && !takeWaiting()) {
        // The check and the clearing of m_scheduled share one lock: bytes appended afterwards find
        // it false, and handOver() can queue the feed again.
        const std::lock_guard lock(m_lock);
        // Output that came in since the look above is fed in the next turn.
        if (m_pending.empty() && m_previous.empty()) {
            m_scheduled = false;
            return false;
        }
        return true;
    }
    feedTaken(kSliceBytes);
    return true;
}

void TerminalModelFeed::catchUp()
{
    // The rest of an earlier batch is older than the backlog, so it goes first.
    if (!m_taken.empty())
        feedTaken(m_taken.size());
    if (takeWaiting())
        feedTaken(m_taken.size());
}

void TerminalModelFeed::resize(int cols, int rows)
{
    const std::lock_guard model(m_modelLock);
    // Output received before the resize is laid out at the old size.
    catchUp();
    m_model.resize(std::clamp(cols, 1, kMaxCols), std::clamp(rows, 1, kMaxRows));
}

QByteArray TerminalModelFeed::replay()
{
    const std::lock_guard model(m_modelLock);
    catchUp();
    return m_model.repaint() + m_model.unfinished();
}

qsizetype TerminalModelFeed::memoryBytes()
{
    std::size_t backlog = 0;
    {
        // Released before m_modelLock is taken; nesting them in this order could deadlock with
        // feedSome().
        const std::lock_guard lock(m_lock);
        backlog = m_pending.capacity() + m_previous.capacity();
    }
    const std::lock_guard model(m_modelLock);
    return static_cast<qsizetype>(sizeof(*this) + backlog + m_taken.capacity()) + m_model.memoryBytes();
}

} // namespace tovan
