#include "PTYSession.h"

#include <QPointer>

#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tovan {

PTYSession::PTYSession(QString sessionId, QString clientID, LaunchedShell shell, const TransportPtr& connection,
                       SessionEndedCallback onSessionEnded, std::shared_ptr<TerminalModelFeed> model, QObject* parent)
    : QObject(parent)
    , m_sessionId(std::move(sessionId))
    , m_clientID(std::move(clientID))
    , m_pid(shell.pid)
    , m_master(std::move(shell.master))
    , m_notifier(m_master.get(), QSocketNotifier::Read)
    , m_writable(m_master.get(), QSocketNotifier::Write)
    , m_model(std::move(model))
    , m_envelope(m_sessionId)
    , m_onSessionEnded(std::move(onSessionEnded))
{
    m_modelHandOver.setSingleShot(true);
    m_modelHandOver.setInterval(kModelHandOverDelay);
    connect(&m_modelHandOver, &QTimer::timeout, this, [this] { m_model->handOverNow(); });
    connect(&m_notifier, &QSocketNotifier::activated, this, &PTYSession::readAvailable);
    m_writable.setEnabled(false);
    connect(&m_writable, &QSocketNotifier::activated, this, &PTYSession::writePending);
    m_congestionCheck.setInterval(kDefaultCongestionRecheck);
    connect(&m_congestionCheck, &QTimer::timeout, this, &PTYSession::updateReading);
    watchTransport(connection);
}

PTYSession::~PTYSession() = default;

bool PTYSession::writeInput(QByteArrayView data)
{
    if (!m_master || data.isEmpty())
        return true;
    const qsizetype waiting = m_pendingInput.size() - m_pendingInputOffset;
    if (waiting + data.size() > kMaxPendingInput)
        return false;
    // A paste larger than the terminal's buffer: the rest follows as the shell reads.
    m_pendingInput.append(data);
    if (waiting == 0)
        writePending();
    return true;
}

void PTYSession::writePending()
{
    while (m_master && m_pendingInputOffset < m_pendingInput.size()) {
        const ssize_t n = ::write(m_master.get(), m_pendingInput.constData() + m_pendingInputOffset,
                                  static_cast<std::size_t>(m_pendingInput.size() - m_pendingInputOffset));
        if (n > 0) {
            m_pendingInputOffset += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            m_writable.setEnabled(true);
            return;
        }
        break; // the shell side is gone: the hang-up is reported by the read side
    }
    m_writable.setEnabled(false);
    m_pendingInput.clear();
    m_pendingInputOffset = 0;
}

void PTYSession::resize(quint16 cols, quint16 rows)
{
    if (!m_master)
        return;
    winsize size {};
    size.ws_col = cols;
    size.ws_row = rows;
    ::ioctl(m_master.get(), TIOCSWINSZ, &size);
    m_model->resize(cols, rows);
}

std::vector<QByteArray> PTYSession::attach(const TransportPtr& connection)
{
    watchTransport(connection);
    std::vector<QByteArray> replay = m_scrollback.drain();
    // The raw bytes start a fresh terminal right only when they begin where the shell did.
    if (m_resumed || m_outputBytes > m_scrollback.maxBytes()) {
        replay.clear();
        if (QByteArray repaint = m_model->replay(); !repaint.isEmpty())
            replay.push_back(std::move(repaint));
    }
    m_resumed = true;
    return replay;
}

void PTYSession::terminate()
{
    ::kill(-m_pid, SIGTERM);
}

void PTYSession::watchTransport(const TransportPtr& connection)
{
    QObject::disconnect(m_bytesWritten);
    m_connection = connection;
    if (connection)
        m_bytesWritten = connection->onBytesWritten(this, [this] {
            if (!m_notifier.isEnabled())
                updateReading();
        });
    updateReading();
}

bool PTYSession::congested() const
{
    const TransportPtr connection = m_connection.lock();
    return connection && connection->pendingBytes() >= kPauseAtPendingBytes;
}

void PTYSession::updateReading()
{
    if (!m_master)
        return;
    const bool paused = congested();
    m_notifier.setEnabled(!paused);
    if (!paused)
        m_congestionCheck.stop();
    else if (!m_congestionCheck.isActive())
        m_congestionCheck.start();
}

void PTYSession::readAvailable()
{
    // What this wake sent leaves at its end, in one go; the transport is held so that this
    // holds even when a send closes the session.
    TransportPtr sentTo;
    const QPointer<PTYSession> alive(this);
    readBurst(sentTo);
    if (sentTo)
        sentTo->flush();
    // After the flush, so a keystroke's echo never waits for the model thread's wake-up.
    if (alive && m_model->handOver() && !m_modelHandOver.isActive())
        m_modelHandOver.start();
}

void PTYSession::readBurst(TransportPtr& sentTo)
{
    // A transport may call back into the manager from send(), even to close this session.
    const QPointer<PTYSession> alive(this);
    char buffer[kReadSize];
    for (int reads = 0; reads < kMaxReadsPerWake; ++reads) {
        const ssize_t n = ::read(m_master.get(), buffer, sizeof buffer);
        if (n > 0) {
            const QByteArrayView chunk(buffer, static_cast<qsizetype>(n));
            m_scrollback.append(chunk);
            m_model->append(chunk);
            m_outputBytes += n;
            if (TransportPtr connection = m_connection.lock()) {
                connection->sendData(m_envelope, chunk);
                sentTo = std::move(connection);
                if (!alive)
                    return;
                if (congested()) {
                    updateReading();
                    return;
                }
            }
            continue;
        }
        // Linux reports the slave side's hang-up as EIO rather than end of file.
        if (n == 0 || errno == EIO) {
            hangUp();
            return;
        }
        if (errno != EINTR)
            return; // EAGAIN: drained for now; other errors: the notifier fires again
    }
}

void PTYSession::hangUp()
{
    QObject::disconnect(m_bytesWritten);
    m_congestionCheck.stop();
    m_notifier.setEnabled(false);
    m_writable.setEnabled(false);
    m_pendingInput.clear();
    m_pendingInputOffset = 0;
    m_master.reset();
    Q_EMIT hungUp();
}

} // namespace tovan
