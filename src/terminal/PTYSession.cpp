#include "PTYSession.h"

#include <QPointer>

#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tovan {

PTYSession::PTYSession(QString sessionId, QString clientID, LaunchedShell shell, const TransportPtr& connection,
                       SessionEndedCallback onSessionEnded, QObject* parent)
    : QObject(parent)
    , m_sessionId(std::move(sessionId))
    , m_clientID(std::move(clientID))
    , m_pid(shell.pid)
    , m_master(std::move(shell.master))
    , m_notifier(m_master.get(), QSocketNotifier::Read)
    , m_envelope(m_sessionId)
    , m_onSessionEnded(std::move(onSessionEnded))
{
    connect(&m_notifier, &QSocketNotifier::activated, this, &PTYSession::readAvailable);
    m_congestionCheck.setInterval(kDefaultCongestionRecheck);
    connect(&m_congestionCheck, &QTimer::timeout, this, &PTYSession::updateReading);
    watchTransport(connection);
}

PTYSession::~PTYSession() = default;

void PTYSession::writeInput(QByteArrayView data)
{
    if (!m_master || data.isEmpty())
        return;
    const auto written = ::write(m_master.get(), data.data(), static_cast<std::size_t>(data.size()));
    Q_UNUSED(written);
}

void PTYSession::resize(quint16 cols, quint16 rows)
{
    if (!m_master)
        return;
    winsize size {};
    size.ws_col = cols;
    size.ws_row = rows;
    ::ioctl(m_master.get(), TIOCSWINSZ, &size);
}

std::vector<QByteArray> PTYSession::attach(const TransportPtr& connection)
{
    watchTransport(connection);
    return m_scrollback.drain();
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
    // A transport may call back into the manager from send(), even to close this session.
    const QPointer<PTYSession> alive(this);
    char buffer[kReadSize];
    for (int reads = 0; reads < kMaxReadsPerWake; ++reads) {
        const ssize_t n = ::read(m_master.get(), buffer, sizeof buffer);
        if (n > 0) {
            const QByteArrayView chunk(buffer, static_cast<qsizetype>(n));
            m_scrollback.append(chunk);
            if (const TransportPtr connection = m_connection.lock()) {
                connection->send(m_envelope.encode(chunk));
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
    m_master.reset();
    emit hungUp();
}

} // namespace tovan
