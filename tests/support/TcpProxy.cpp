#include "TcpProxy.h"

namespace tovan::test {

namespace {
// Small kernel buffers on the proxy's side, so a frozen phone is felt by the host soon.
constexpr int kSmallBuffer = 16 * 1024;
} // namespace

TcpProxy::TcpProxy(quint16 targetPort, QObject* parent)
    : QObject(parent)
    , m_targetPort(targetPort)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &TcpProxy::onNewConnection);
    connect(&m_pace, &QTimer::timeout, this, &TcpProxy::forwardFromHost);
}

TcpProxy::~TcpProxy()
{
    // Open sockets close as they are deleted after this, and their handlers would reach
    // into members already gone.
    for (QTcpSocket* socket : m_server.findChildren<QTcpSocket*>())
        socket->disconnect(this);
    for (QTcpSocket* socket : findChildren<QTcpSocket*>())
        socket->disconnect(this);
}

void TcpProxy::onNewConnection()
{
    m_phoneSide = m_server.nextPendingConnection();
    m_hostSide = new QTcpSocket(this);
    m_hostSide->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kSmallBuffer);
    m_hostSide->connectToHost(QHostAddress::LocalHost, m_targetPort);
    connect(m_phoneSide, &QTcpSocket::readyRead, this, [this] {
        if (m_hostSide && !m_phoneFrozen)
            m_hostSide->write(m_phoneSide->readAll());
    });
    connect(m_hostSide, &QTcpSocket::readyRead, this, [this] {
        if (!m_frozen && m_bytesPerTick == 0)
            forwardFromHost();
    });
    // A side that closes may leave bytes read but not yet passed on: they go first.
    connect(m_hostSide, &QTcpSocket::disconnected, this, [this] {
        m_hostClosed = true;
        if (m_phoneSide) {
            if (!m_frozen && m_bytesPerTick == 0)
                m_phoneSide->write(m_hostSide->readAll());
            m_phoneSide->disconnectFromHost();
        }
    });
    connect(m_phoneSide, &QTcpSocket::disconnected, this, [this] {
        if (m_hostSide) {
            if (!m_phoneFrozen)
                m_hostSide->write(m_phoneSide->readAll());
            m_hostSide->disconnectFromHost();
        }
    });
}

void TcpProxy::forwardFromHost()
{
    if (!m_hostSide || !m_phoneSide || m_frozen)
        return;
    const qint64 budget = m_bytesPerTick > 0 ? m_bytesPerTick : m_hostSide->bytesAvailable();
    m_phoneSide->write(m_hostSide->read(budget));
}

void TcpProxy::freeze()
{
    m_frozen = true;
    m_pace.stop();
    // Qt then stops taking bytes from the kernel once this much is buffered.
    if (m_hostSide)
        m_hostSide->setReadBufferSize(1);
}

void TcpProxy::freezeFromPhone()
{
    m_phoneFrozen = true;
    if (m_phoneSide)
        m_phoneSide->setReadBufferSize(1);
}

void TcpProxy::throttle(qint64 bytes, std::chrono::milliseconds interval)
{
    m_bytesPerTick = bytes;
    if (m_hostSide)
        m_hostSide->setReadBufferSize(bytes);
    m_pace.start(interval);
}

} // namespace tovan::test
