#include "TlsListener.h"

#include "TlsStream.h"
#include "shared/UniqueFd.h"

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
}

TlsListener::~TlsListener() = default;

void TlsListener::incomingConnection(qintptr descriptor)
{
    UniqueFd socket { int(descriptor) };
    const QHostAddress peer = peerOf(socket.get());
    if (m_openingFilter && !peer.isNull() && !m_openingFilter(peer)) {
        // A reset rather than a close: nothing of it lingers in the host.
        const linger reset { 1, 0 };
        ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        socket.reset();
        Q_EMIT openingRefused(peer);
        return;
    }
    configureSocket(socket.get());
    Q_EMIT tcpAccepted(new TlsStream(std::move(socket), peer, m_context, this));
}

} // namespace tovan
