#pragma once

#include "AgentBackend.h"
#include "AgentEventBuffer.h"
#include "shared/UniqueFd.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

class QSocketNotifier;

namespace tovan {

// What the reader of one run hands to the run's owner, in the order it was read: the
// events (each already kept in the session's buffer, and encoded as the "agent_event"
// envelope the phone is sent), the program's session identifier whenever a line names a
// new one, and the end. One hand-over carries all that one read of the output gave.
class AgentRunOutput : public std::enable_shared_from_this<AgentRunOutput> {
public:
    struct Event {
        // Its number in the session's buffer.
        std::uint64_t sequence = 0;
        // Where its envelope lies in the batch's bytes; empty when it has no JSON form.
        qsizetype offset = 0;
        qsizetype size = 0;
    };
    struct SessionNamed {
        QString cliSessionId;
    };
    struct Ended {
        bool sawResult = false;
        bool reportedFailure = false;
    };
    using Piece = std::variant<Event, SessionNamed, Ended>;

    struct Batch {
        QByteArray envelopes;
        std::vector<Piece> pieces;
    };

    // Hand-overs are delivered to `drain` on the thread of `context`, an object that
    // outlives every reader; `drain` takes them with take().
    AgentRunOutput(QObject* context, std::function<void()> drain);

    // Context thread: no more deliveries (the owner goes away).
    void close() { m_drain = nullptr; }

    struct Taken {
        std::optional<Batch> batch;
        // The reader waits for room: resume it.
        bool resumeReader = false;
    };
    // Context thread: the oldest batch. A drain that takes nothing ends the delivery; the
    // next batch put asks for a new one.
    Taken take();

    // Reader thread: appends `batch` and asks for a delivery when none is pending. False
    // when the owner holds too much: the reader waits for room then.
    bool put(Batch&& batch);

    // Context thread: a batch the owner is done with goes back to the reader, which fills
    // it again, so that neither thread frees what the other allocated.
    void giveBack(Batch&& batch);
    // Reader thread: an empty batch, one given back when there is one.
    Batch emptyBatch();

    // The run was stopped: the program's report of its interruption is no error to show.
    void markInterrupted() { m_interrupted = true; }
    bool interrupted() const { return m_interrupted; }

    // Above this much the reader waits; below the low mark it reads again.
    static constexpr qsizetype kHighMark = 1024 * 1024;
    static constexpr qsizetype kLowMark = 256 * 1024;

private:
    QObject* const m_context;
    std::function<void()> m_drain;
    std::atomic<bool> m_interrupted { false };

    std::mutex m_mutex;
    std::deque<Batch> m_batches;
    std::vector<Batch> m_spare;
    qsizetype m_bytes = 0;
    bool m_deliveryPending = false;
    bool m_readerWaiting = false;
};

// Reads one run's standard output on the output thread (never the main thread): cuts it
// into lines, translates each line once with the run's reader, keeps the events in the
// session's buffer, encodes each one's envelope, and hands over all that one read gave at
// once. Blank lines and lines that are not UTF-8 are skipped. The output ends when the
// child has exited and what it wrote is read (a tool it left behind may hold the pipe
// open); the bytes after the last line feed are read as one more line, then come the
// reader's last events and the end.
class AgentOutputReader : public QObject {
    Q_OBJECT

public:
    // `backend` keeps the reader's backend alive; `sessionId` names the session in the
    // envelopes.
    AgentOutputReader(UniqueFd pipe, std::shared_ptr<const AgentBackend> backend, QString sessionId,
                      std::shared_ptr<AgentEventBuffer> buffer, std::shared_ptr<AgentRunOutput> output);
    ~AgentOutputReader() override;

    // On the reader's thread, each once, in this order.
    void start();
    void childExited();
    // On the reader's thread: the owner made room.
    void resume();

    // Bytes read per wake before other runs on the thread get their turn.
    static constexpr qsizetype kBytesPerWake = 256 * 1024;

private:
    void readAvailable();
    void translate(QByteArrayView line, AgentRunOutput::Batch& batch);
    void add(AgentEventPayload&& event, AgentRunOutput::Batch& batch);
    void hand(AgentRunOutput::Batch&& batch);

    UniqueFd m_pipe;
    const std::shared_ptr<const AgentBackend> m_backend;
    const std::unique_ptr<AgentStreamReader> m_reader;
    const QString m_sessionId;
    const std::shared_ptr<AgentEventBuffer> m_buffer;
    const std::shared_ptr<AgentRunOutput> m_output;
    QSocketNotifier* m_notifier = nullptr;
    QByteArray m_input;
    qsizetype m_scanned = 0;
    std::optional<QString> m_namedSessionId;
    bool m_endOfFile = false;
    bool m_childExited = false;
    bool m_waiting = false;
    bool m_ended = false;
};

} // namespace tovan
