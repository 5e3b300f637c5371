#include "TcpStream.h"

#include "PortProxyLogging.h"
#include "shared/PortMessages.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>

namespace tovan {

TcpStream::TcpStream(QString streamId, quint16 port, const TransportPtr& transport, TransportPacer::Settings pacing,
                     QObject* parent)
    : QObject(parent)
    , m_streamId(std::move(streamId))
    , m_port(port)
    , m_pacer(transport, pacing, [this] { readAvailable(); })
    , m_envelope(MessageChannel::port, PortType::tcpData, kStreamIdKey, m_streamId)
    , m_buffer(kReadSize, Qt::Uninitialized)
{
    m_socket.setProxy(QNetworkProxy::NoProxy);
    // While the phone is behind, Qt stops taking bytes from the kernel once this much
    // waits, and TCP's own flow control holds the local server back.
    m_socket.setReadBufferSize(kReadSize);
    connect(&m_socket, &QTcpSocket::connected, this, [this] { m_connected = true; });
    connect(&m_socket, &QTcpSocket::readyRead, this, &TcpStream::readAvailable);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &TcpStream::onError);
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
        m_peerClosed = true;
        readAvailable();
    });
    m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
}

TcpStream::~TcpStream()
{
    // The socket, a member, would otherwise report its abort to a half-destroyed stream.
    m_socket.disconnect(this);
}

void TcpStream::write(const QByteArray& data)
{
    if (m_done || data.isEmpty() || m_socket.state() == QAbstractSocket::UnconnectedState)
        return;
    m_socket.write(data);
}

void TcpStream::cancel()
{
    if (m_done)
        return;
    m_done = true;
    m_socket.abort();
    deleteLater();
}

void TcpStream::readAvailable()
{
    if (m_done)
        return;
    const QPointer<TcpStream> alive(this);
    while (m_socket.bytesAvailable() > 0) {
        if (m_pacer.congested()) {
            m_pacer.waitForDrain();
            return;
        }
        const TransportPtr transport = m_pacer.transport();
        if (!transport) {
            // Nobody is left to read it.
            cancel();
            Q_EMIT finished();
            return;
        }
        const qint64 n = m_socket.read(m_buffer.data(), kReadSize);
        if (n <= 0)
            break;
        transport->sendData(m_envelope, QByteArrayView(m_buffer.constData(), n));
        if (!alive || m_done)
            return;
    }
    if (m_peerClosed)
        finish(m_error);
}

void TcpStream::onError(QAbstractSocket::SocketError error)
{
    if (m_done)
        return;
    if (!m_connected) {
        // Never connected (nothing listening, refused): the connection failed.
        finish(m_socket.errorString());
        return;
    }
    // The peer closing is the normal end; anything else is reported once the bytes that
    // did arrive have been passed on (the disconnect follows).
    if (error != QAbstractSocket::RemoteHostClosedError && !m_error)
        m_error = m_socket.errorString();
}

void TcpStream::finish(const std::optional<QString>& error)
{
    if (m_done)
        return;
    m_done = true;
    if (error)
        qCDebug(lcPortProxy, "TCP stream to port %u ended: %s", unsigned(m_port), qUtf8Printable(*error));
    m_socket.abort();
    if (const TransportPtr transport = m_pacer.transport())
        sendMessage(*transport, MessageChannel::port, PortType::tcpClose, PortTcpClose { m_streamId, error });
    Q_EMIT finished();
    deleteLater();
}

} // namespace tovan
