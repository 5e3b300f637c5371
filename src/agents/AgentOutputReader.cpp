#include "AgentOutputReader.h"

#include "shared/MessageEncoding.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace tovan {

namespace {

constexpr qsizetype kReadChunk = 64 * 1024;

bool isBlank(QByteArrayView line)
{
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// What a batch costs its owner while it waits.
qsizetype sizeOf(const AgentRunOutput::Batch& batch)
{
    return batch.envelopes.size() + qsizetype(batch.pieces.size() * sizeof(AgentRunOutput::Piece));
}

} // namespace

// ---------------------------------------------------------------------------------------
// The hand-over

AgentRunOutput::AgentRunOutput(QObject* context, std::function<void()> drain)
    : m_context(context)
    , m_drain(std::move(drain))
{
}

AgentRunOutput::Taken AgentRunOutput::take()
{
    Taken taken;
    const std::lock_guard lock(m_mutex);
    if (m_batches.empty()) {
        m_deliveryPending = false;
        return taken;
    }
    m_bytes -= sizeOf(m_batches.front());
    taken.batch = std::move(m_batches.front());
    m_batches.pop_front();
    if (m_readerWaiting && m_bytes < kLowMark) {
        m_readerWaiting = false;
        taken.resumeReader = true;
    }
    return taken;
}

bool AgentRunOutput::put(Batch&& batch)
{
    bool deliver = false;
    bool room = true;
    {
        const std::lock_guard lock(m_mutex);
        m_bytes += sizeOf(batch);
        m_batches.push_back(std::move(batch));
        deliver = !std::exchange(m_deliveryPending, true);
        if (m_bytes >= kHighMark) {
            m_readerWaiting = true;
            room = false;
        }
    }
    // The context outlives every reader, so it can be named from this thread; whether
    // the owner is still there is decided on the context's thread.
    if (deliver)
        QMetaObject::invokeMethod(
            m_context,
            [weak = weak_from_this()] {
                if (const auto self = weak.lock(); self && self->m_drain)
                    self->m_drain();
            },
            Qt::QueuedConnection);
    return room;
}

void AgentRunOutput::giveBack(Batch&& batch)
{
    const std::lock_guard lock(m_mutex);
    // Two are enough: one being filled, one being handed over.
    if (m_spare.size() < 2)
        m_spare.push_back(std::move(batch));
}

AgentRunOutput::Batch AgentRunOutput::emptyBatch()
{
    Batch batch;
    {
        const std::lock_guard lock(m_mutex);
        if (m_spare.empty())
            return batch;
        batch = std::move(m_spare.back());
        m_spare.pop_back();
    }
    // Emptied here, keeping their room.
    batch.envelopes.resize(0);
    batch.pieces.clear();
    return batch;
}

// ---------------------------------------------------------------------------------------
// The reader

AgentOutputReader::AgentOutputReader(UniqueFd pipe, std::shared_ptr<const AgentBackend> backend, QString sessionId,
                                     std::shared_ptr<AgentEventBuffer> buffer, std::shared_ptr<AgentRunOutput> output)
    : m_pipe(std::move(pipe))
    , m_backend(std::move(backend))
    , m_reader(m_backend->newStreamReader())
    , m_sessionId(std::move(sessionId))
    , m_buffer(std::move(buffer))
    , m_output(std::move(output))
{
}

AgentOutputReader::~AgentOutputReader() = default;

void AgentOutputReader::start()
{
    m_notifier = new QSocketNotifier(m_pipe.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &AgentOutputReader::readAvailable);
}

void AgentOutputReader::childExited()
{
    m_childExited = true;
    readAvailable();
}

void AgentOutputReader::resume()
{
    m_waiting = false;
    if (m_notifier && !m_endOfFile)
        m_notifier->setEnabled(true);
    readAvailable();
}

void AgentOutputReader::readAvailable()
{
    if (m_ended || m_waiting || !m_pipe)
        return;
    // Nothing more to read now: the pipe is empty or closed.
    bool drained = m_endOfFile;
    for (qsizetype budget = kBytesPerWake; !drained && budget > 0;) {
        const qsizetype before = m_input.size();
        m_input.resize(before + kReadChunk);
        const ssize_t got = ::read(m_pipe.get(), m_input.data() + before, std::size_t(kReadChunk));
        m_input.resize(before + std::max<qsizetype>(got, 0));
        if (got > 0) {
            budget -= got;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            drained = true;
        } else {
            m_endOfFile = true;
            drained = true;
        }
    }

    AgentRunOutput::Batch batch = m_output->emptyBatch();
    qsizetype begin = 0;
    for (;;) {
        const qsizetype end = m_input.indexOf('\n', std::max(begin, m_scanned));
        if (end < 0)
            break;
        translate(QByteArrayView(m_input.constData() + begin, end - begin), batch);
        begin = end + 1;
    }
    m_input.remove(0, begin);
    // Bytes already searched for a line feed are not searched again.
    m_scanned = m_input.size();

    if (m_endOfFile && m_notifier)
        m_notifier->setEnabled(false);
    // What the child wrote before it exited is all in the pipe by now.
    if (m_childExited && drained) {
        if (!m_input.isEmpty())
            translate(m_input, batch);
        m_input.clear();
        for (AgentEventPayload& event : m_reader->finish())
            add(std::move(event), batch);
        batch.pieces.emplace_back(AgentRunOutput::Ended { m_reader->sawResult(), m_reader->reportedFailure() });
        m_ended = true;
        delete std::exchange(m_notifier, nullptr);
        // A tool left holding the pipe gets no reader to stall on.
        m_pipe.reset();
    }
    hand(std::move(batch));
}

void AgentOutputReader::translate(QByteArrayView line, AgentRunOutput::Batch& batch)
{
    if (!line.isValidUtf8() || isBlank(line))
        return;
    for (AgentEventPayload& event : m_reader->read(line))
        add(std::move(event), batch);
    if (auto named = m_reader->sessionId(); named && named != m_namedSessionId) {
        m_namedSessionId = named;
        batch.pieces.emplace_back(AgentRunOutput::SessionNamed { std::move(*named) });
    }
}

void AgentOutputReader::add(AgentEventPayload&& event, AgentRunOutput::Batch& batch)
{
    // A stopped program reports its interruption as a failure; the user asked for it.
    if (event.eventType() == AgentEventType::error && m_output->interrupted())
        return;
    AgentRunOutput::Event piece;
    piece.offset = batch.envelopes.size();
    AgentEvent record { m_sessionId, std::move(event) };
    if (const auto envelope = MessageEncoding::encodeWrapped(MessageChannel::agent, AgentType::event, record)) {
        batch.envelopes += *envelope;
        piece.size = envelope->size();
    }
    piece.sequence = m_buffer->add(std::move(record.event));
    batch.pieces.emplace_back(piece);
}

void AgentOutputReader::hand(AgentRunOutput::Batch&& batch)
{
    if (batch.pieces.empty())
        return;
    if (!m_output->put(std::move(batch))) {
        m_waiting = true;
        if (m_notifier)
            m_notifier->setEnabled(false);
    }
}

} // namespace tovan
