#include "DirectConnection.h"

#include <QThread>
#include <QTimer>

#include <sys/ioctl.h>

#include <algorithm>
#include <utility>

namespace tovan {

using websocket::Opcode;

namespace {
// How long a closing handshake may take before the connection is cut off.
constexpr std::chrono::milliseconds kCloseGrace { 2000 };
// At most one pong per this: RFC 6455 lets one pong answer every ping received before it.
// A phone pings every few seconds; a peer that pings faster is read once per interval.
constexpr std::chrono::milliseconds kPongInterval { 50 };
} // namespace

std::shared_ptr<DirectConnection> DirectConnection::create(TlsStream* stream)
{
    return std::shared_ptr<DirectConnection>(new DirectConnection(stream),
                                             [](DirectConnection* c) { c->deleteLater(); });
}

DirectConnection::DirectConnection(TlsStream* stream)
    : m_stream(stream)
    , m_streamOwner(stream->parent())
    , m_peerAddress(stream->peerAddress())
    , m_reader(websocket::FrameReader::Masking::required,
               {
                   .message =
                       [this](QByteArray message, Opcode) {
                           noteStep(Step::spoke);
                           Q_EMIT messageReceived(message);
                       },
                   .ping = [this](QByteArray payload) { answerPing(std::move(payload)); },
                   .pong = [] {},
                   .close =
                       [this](QByteArray payload) {
                           // Answered with the same code, then closed from our side as well.
                           m_closedByPeer = true;
                           writeFrame(Opcode::close, websocket::closePayload(websocket::closeCode(payload)));
                           m_state = State::closing;
                           if (m_stream)
                               m_stream->disconnectFromHost();
                           // A phone that never closes its side is not waited for long.
                           QTimer::singleShot(kCloseGrace, this, [this] {
                               if (m_state == State::closing)
                                   cancel();
                           });
                       },
                   .failure = [this](std::uint16_t code, const char* why) { onProtocolFailure(code, why); },
               })
{
    m_stream->setParent(this);
    connect(m_stream, &TlsStream::received, this, &DirectConnection::onReceived);
    connect(m_stream, &TlsStream::disconnected, this, &DirectConnection::onDisconnected);
    connect(m_stream, &TlsStream::bytesWritten, this, &DirectConnection::followOutput);
    connect(m_stream, &TlsStream::handshakeBegun, this, [this] { noteStep(Step::tlsBegun); });
    m_pongDue.setSingleShot(true);
    connect(&m_pongDue, &QTimer::timeout, this, &DirectConnection::followOutput);
    m_created.start();
    m_lastStep.start();
}

void DirectConnection::noteStep(Step step)
{
    if (step <= m_step)
        return;
    m_step = step;
    m_lastStep.restart();
}

void DirectConnection::beginUpgrade()
{
    if (!m_stream || m_state != State::pending)
        return;
    m_state = State::upgrading;
    noteStep(Step::encrypted);
}

void DirectConnection::onReceived(QByteArrayView bytes)
{
    m_lastHeard.restart();
    if (m_state == State::upgrading)
        bytes = bytes.sliced(readUpgradeRequest(bytes));
    // Message by message: a handler may close this connection, and then nothing after
    // that message counts.
    const QPointer<DirectConnection> alive(this);
    while (!bytes.isEmpty() && m_state == State::open && !m_reader.isStopped()) {
        const qsizetype taken = m_reader.feed(bytes, websocket::FrameReader::Until::message);
        if (!alive || taken <= 0)
            return;
        bytes = bytes.sliced(taken);
    }
    followOutput();
}

void DirectConnection::answerPing(QByteArray payload)
{
    m_heldPong = std::move(payload);
    // Answered at once unless the kernel takes no more or a pong just went; meanwhile the
    // peer is not read (followOutput), so asking faster costs the host nothing more.
    sendHeldPong();
}

void DirectConnection::sendHeldPong()
{
    if (!m_heldPong || !m_stream || m_stream->isBehind())
        return;
    const qint64 wait = m_lastPong.isValid() ? kPongInterval.count() - m_lastPong.elapsed() : 0;
    if (wait > 0) {
        if (!m_pongDue.isActive())
            m_pongDue.start(std::chrono::milliseconds(wait));
        return;
    }
    writeFrame(Opcode::pong, *std::exchange(m_heldPong, std::nullopt));
    m_lastPong.start();
}

void DirectConnection::followOutput()
{
    if (!m_stream || m_state != State::open)
        return;
    sendHeldPong();
    if (m_stream && !m_stream->isBehind()) {
        if (auto envelope = std::exchange(m_heldSuperseding, std::nullopt))
            writeFrame(Opcode::text, *envelope);
    }
    if (!m_stream)
        return;
    const qint64 pending = pendingBytes();
    // A peer whose answers wait for it to read asks for nothing more until it has.
    const bool answersHeld = m_heldPong || m_heldSuperseding;
    m_stream->setReadingPaused(m_budget.readingPaused(pending) || answersHeld);
}

bool DirectConnection::outputOverdue()
{
    if (!m_stream)
        return false;
    // What the kernel still holds the phone has not acknowledged: a phone that reads a
    // trickle keeps the kernel's buffers full while the host's own queue comes and goes.
    int kernelQueued = 0;
    if (::ioctl(m_stream->descriptor(), TIOCOUTQ, &kernelQueued) != 0)
        kernelQueued = 0;
    const std::uint64_t written = m_stream->ciphertextWritten();
    const std::uint64_t acknowledged = written - std::min<std::uint64_t>(written, std::uint64_t(kernelQueued));
    const qint64 queued = pendingBytes();
    return m_budget.overdue(queued, queued + kernelQueued, acknowledged);
}

qsizetype DirectConnection::readUpgradeRequest(QByteArrayView bytes)
{
    static constexpr QByteArrayView kEnd("\r\n\r\n");
    const qsizetype before = m_requestHead.size();
    m_requestHead.append(bytes.first(std::min(bytes.size(), websocket::kMaxRequestHead - before)));
    const qsizetype end = m_requestHead.indexOf(kEnd, std::max<qsizetype>(0, before - (kEnd.size() - 1)));
    if (end < 0) {
        if (m_requestHead.size() >= websocket::kMaxRequestHead) {
            m_state = State::closed;
            m_stream->abort();
            Q_EMIT upgradeFailed(QStringLiteral("upgrade request too long"));
        }
        return bytes.size();
    }
    const qsizetype taken = end + kEnd.size() - before;
    const auto answer = websocket::answerUpgrade(QByteArrayView(m_requestHead).first(end));
    m_requestHead = QByteArray();
    if (!answer) {
        m_state = State::closing;
        m_stream->write(answer.error().toLatin1());
        m_stream->disconnectFromHost();
        Q_EMIT upgradeFailed(QStringLiteral("not a WebSocket upgrade"));
        return bytes.size();
    }
    m_stream->write(*answer);
    m_stream->flush();
    m_state = State::open;
    noteStep(Step::upgraded);
    m_lastHeard.start();
    m_lastProgress.start();
    m_lastQueued.start();
    Q_EMIT ready();
    return taken;
}

void DirectConnection::onProtocolFailure(std::uint16_t code, const char* why)
{
    Q_UNUSED(why);
    closeWith(code);
}

void DirectConnection::onDisconnected()
{
    if (m_state == State::closed)
        return;
    // The stream delivered everything that came before the end.
    if (m_state == State::open && !m_cancelledByHost)
        m_closedByPeer = true;
    m_state = State::closed;
    Q_EMIT closed();
}

void DirectConnection::setAccepted(bool accepted, quint64 maxMessageSize)
{
    m_accepted = accepted;
    m_reader.setMaxMessageSize(maxMessageSize);
}

DirectConnection::Liveness DirectConnection::sampleLiveness()
{
    // What the kernel still holds has not been acknowledged by the phone's TCP; what it
    // no longer holds has. A phone that reads slowly keeps acknowledging; one that stopped
    // reading, or vanished, does not.
    int kernelQueued = 0;
    if (m_stream && ::ioctl(m_stream->descriptor(), TIOCOUTQ, &kernelQueued) != 0)
        kernelQueued = 0;
    const std::uint64_t written = m_stream ? m_stream->ciphertextWritten() : 0;
    const std::uint64_t acknowledged = written - std::min<std::uint64_t>(written, std::uint64_t(kernelQueued));
    if (acknowledged > m_bytesAcknowledged) {
        m_bytesAcknowledged = acknowledged;
        m_lastProgress.restart();
    }
    const bool queued = kernelQueued > 0 || pendingBytes() > 0;
    if (queued) {
        m_lastQueued.restart();
    } else {
        m_lastProgress.restart(); // nothing owed: no clock runs
        if (m_stream)
            m_stream->releaseIdleMemory();
    }
    return { m_lastHeard.elapsed(), queued, m_lastProgress.elapsed(), m_lastQueued.elapsed() };
}

void DirectConnection::pingEvery(std::chrono::milliseconds interval)
{
    if (m_state != State::open || (m_lastPing.isValid() && m_lastPing.elapsed() < interval.count()))
        return;
    m_lastPing.start();
    writeFrame(Opcode::ping, {});
}

void DirectConnection::sendSuperseding(const QByteArray& envelope)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, envelope] { sendSuperseding(envelope); }, Qt::QueuedConnection);
        return;
    }
    if (m_state != State::open)
        return;
    if (m_stream && m_stream->isBehind())
        m_heldSuperseding = envelope;
    else
        writeFrame(Opcode::text, envelope);
}

void DirectConnection::forgiveStall()
{
    m_lastHeard.restart();
    m_lastProgress.restart();
    m_lastQueued.restart();
    m_budget.restart();
    m_lastPing.invalidate();
    pingEvery(std::chrono::milliseconds(0));
}

void DirectConnection::send(const QByteArray& envelope)
{
    if (QThread::currentThread() == thread()) {
        writeNow(envelope);
        return;
    }
    // The caller holds a reference, so `this` is alive now; if it is deleted before the
    // call runs, Qt discards the call with it.
    QMetaObject::invokeMethod(
        this, [this, envelope] { writeNow(envelope); }, Qt::QueuedConnection);
}

void DirectConnection::sendData(const DataEnvelope& envelope, QByteArrayView data)
{
    if (QThread::currentThread() != thread()) {
        send(envelope.encode(data));
        return;
    }
    if (m_state != State::open || !m_stream || m_stream->state() != TlsStream::State::encrypted)
        return;
    // The envelope is written where the stream encrypts from: no copy of it is made.
    const qsizetype size = envelope.encodedSize(data.size());
    writeFrameHeader(Opcode::text, size);
    if (char* room = m_stream->appendRoom(size)) {
        envelope.encodeInto(data, room);
        m_stream->appended();
    }
}

void DirectConnection::writeFrame(Opcode opcode, QByteArrayView payload)
{
    if (!m_stream || m_stream->state() != TlsStream::State::encrypted)
        return;
    // Header and payload join in the stream's queue and leave in the same records.
    writeFrameHeader(opcode, payload.size());
    m_stream->write(payload);
}

void DirectConnection::writeFrameHeader(Opcode opcode, qsizetype payloadSize)
{
    char header[websocket::kMaxFrameHeader];
    m_stream->write(header, websocket::writeFrameHeader(header, opcode, std::uint64_t(payloadSize)));
}

void DirectConnection::writeNow(const QByteArray& envelope)
{
    // A connection that cannot deliver drops the message; nothing is reported.
    if (m_state != State::open)
        return;
    writeFrame(Opcode::text, envelope);
}

void DirectConnection::flush()
{
    if (m_state == State::open && m_stream)
        m_stream->flush();
}

qint64 DirectConnection::pendingBytes() const
{
    return m_stream ? m_stream->bytesToWrite() : 0;
}

QMetaObject::Connection DirectConnection::onBytesWritten(QObject* context, std::function<void()> written)
{
    // The stream reports the ciphertext it hands to the kernel; that is what drains.
    if (!m_stream)
        return {};
    return connect(m_stream, &TlsStream::bytesWritten, context, [written = std::move(written)] { written(); });
}

void DirectConnection::closeWith(std::uint16_t code)
{
    if (m_state != State::open || !m_stream) {
        cancel();
        return;
    }
    m_cancelledByHost = true;
    writeFrame(Opcode::close, websocket::closePayload(code));
    if (!m_accepted) {
        m_stream->flush();
        cancel();
        return;
    }
    // The stream finishes the closing handshake on its own, dropping what the phone still
    // sends until it closes too.
    TlsStream* stream = m_stream;
    stream->disconnect(this);
    stream->setParent(m_streamOwner);
    m_stream = nullptr;
    connect(stream, &TlsStream::disconnected, stream, &QObject::deleteLater);
    QTimer::singleShot(kCloseGrace, stream, [stream] {
        stream->abort();
        stream->deleteLater();
    });
    stream->disconnectFromHost();
    m_state = State::closed;
    Q_EMIT closed();
}

void DirectConnection::cancel()
{
    m_cancelledByHost = true;
    if (m_stream)
        m_stream->abort();
    onCancelled();
}

void DirectConnection::cutOff()
{
    m_cancelledByHost = true;
    if (m_stream)
        m_stream->reset();
    onCancelled();
}

void DirectConnection::onCancelled()
{
    if (m_state != State::closed) {
        m_state = State::closed;
        Q_EMIT closed();
    }
}

} // namespace tovan
