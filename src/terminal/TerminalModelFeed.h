#pragma once

#include "TerminalModel.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <mutex>
#include <vector>

namespace tovan {

class TerminalModelThread;

// Carries one session's output from the thread that reads it to its TerminalModel, which
// the model thread feeds: the reading thread only copies the bytes into a bounded backlog.
// A backlog that overflows (the model thread starved for a long while) gives up its oldest
// bytes, and the model picks the stream up again at a line boundary of what is left: the
// screen of line output comes out exact, a full-screen program's may not until it redraws.
// replay() and resize() first feed what is still waiting, on the calling thread.
class TerminalModelFeed : public std::enable_shared_from_this<TerminalModelFeed> {
public:
    // Each of the two buffers of the backlog holds this much.
    static constexpr std::size_t kBacklogBytes = 1024 * 1024;
    // Waiting output is handed over at once from this much on, otherwise a little later. In
    // batches this large a flood of plain lines is mostly skipped (TerminalModel::skip).
    static constexpr std::size_t kHandOverBytes = kBacklogBytes / 4 * 3;
    // The largest window a model keeps; a terminal larger than this is modelled at this size.
    static constexpr int kMaxCols = 1024;
    static constexpr int kMaxRows = 512;

    TerminalModelFeed(TerminalModelThread& thread, int cols, int rows);

    // Reading thread: keeps `bytes` for the model; takes no lock the model holds.
    void append(QByteArrayView bytes);
    // Reading thread, after a burst: gives the model thread what is waiting when it is
    // enough to be worth a wake-up. True when some was left for handOverNow(), later.
    bool handOver();
    void handOverNow();

    // The model catches up, then takes the new size.
    void resize(int cols, int rows);
    // The model catches up; then the bytes that repaint its screen, followed by those of a
    // sequence the output is in the middle of. The model is left as it is.
    QByteArray replay();

    qsizetype memoryBytes();

private:
    friend class TerminalModelThread;
    // Model thread: feeds one slice of what is waiting; false (and no longer scheduled)
    // when nothing was.
    bool feedSome();
    // With m_modelLock held: moves everything waiting into m_taken.
    bool takeWaiting();
    void feedTaken(std::size_t limit);
    void catchUp();

    TerminalModelThread& m_thread;

    // The backlog, written by the reading thread.
    std::mutex m_lock;
    std::vector<char> m_pending;
    std::vector<char> m_previous; // a full buffer not taken yet
    bool m_lost = false;          // bytes were given up since the last take
    bool m_scheduled = false;     // queued on the model thread, or being fed there

    // The model and what was taken from the backlog for it: whoever holds m_modelLock
    // feeds m_taken before taking more, so bytes reach the model in order.
    std::mutex m_modelLock;
    TerminalModel m_model;
    std::vector<char> m_taken;
    std::size_t m_takenFed = 0;
};

} // namespace tovan
