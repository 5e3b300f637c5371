#include "TlsListener.h"

#include "TlsStream.h"
#include "shared/UniqueFd.h"

#include <QTimer>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovan {

namespace {

void setOption(int fd, int level, int option, int value)
{
    ::setsockopt(fd, level, option, &value, sizeof value);
}

// A phone that vanished (Wi-Fi gone, battery out) never closes its connection; keep-alive
// lets the kernel find out within about a minute even when the host has nothing to send.
// The stream gathers its output into whole records and sends them when a pass of the
// event loop is done: the kernel need not hold small segments back as well.
void configureSocket(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 30);
    setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 10);
    setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
    setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

QHostAddress peerOf(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr*>(&address));
}

} // namespace

TlsListener::TlsListener(std::shared_ptr<const TlsServerContext> context, QObject* parent)
    : QTcpServer(parent)
    , m_context(std::move(context))
{
    setListenBacklogSize(kBacklog);
    // Nothing is ever left pending here (each connection goes out with tcpAccepted), so
    // this only tells QTcpServer when a pass has taken its share: at zero it stops
    // accepting until resumeAccepting().
    setMaxPendingConnections(kAcceptsPerPass);
}

TlsListener::~TlsListener() = default;

void TlsListener::endPass()
{
    const bool paused = m_acceptedThisPass >= kAcceptsPerPass;
    m_acceptedThisPass = 0;
    if (!paused)
        return;
    setMaxPendingConnections(kAcceptsPerPass);
    if (isListening())
        resumeAccepting();
}

void TlsListener::incomingConnection(qintptr descriptor)
{
    UniqueFd socket { int(descriptor) };
    const QHostAddress peer = peerOf(socket.get());
    if (m_acceptedThisPass++ == 0)
        QTimer::singleShot(0, this, &TlsListener::endPass);
    // This pass has taken its share: the rest wait for the next one, after every
    // connection that is ready has had its turn.
    if (m_acceptedThisPass == kAcceptsPerPass)
        setMaxPendingConnections(0);
    configureSocket(socket.get());
    Q_EMIT tcpAccepted(new TlsStream(std::move(socket), peer, m_context, this));
}

} // namespace tovan
