#include "TlsListener.h"

#include <QSslSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovan {

namespace {

// A phone that vanished (Wi-Fi gone, battery out) never closes its connection; these let
// the kernel find out within about a minute even when the host has nothing to send.
void enableKeepAlive(QSslSocket& socket, qintptr descriptor)
{
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    const int idleSeconds = 30;
    const int intervalSeconds = 10;
    const int probes = 3;
    const int fd = int(descriptor);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

} // namespace

void TlsListener::incomingConnection(qintptr descriptor)
{
    if (m_openingFilter) {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            const QHostAddress peer(reinterpret_cast<const sockaddr*>(&address));
            if (!m_openingFilter(peer)) {
                // A reset rather than a close: nothing of it lingers in the host.
                const linger reset { 1, 0 };
                ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(int(descriptor));
                Q_EMIT openingRefused(peer);
                return;
            }
        }
    }
    QSslServer::incomingConnection(descriptor);
    // The base class made the socket a child of this server; find it by its descriptor.
    const auto sockets = findChildren<QSslSocket*>(Qt::FindDirectChildrenOnly);
    for (auto it = sockets.crbegin(); it != sockets.crend(); ++it) {
        if ((*it)->socketDescriptor() == descriptor) {
            enableKeepAlive(**it, descriptor);
            Q_EMIT tcpAccepted(*it);
            return;
        }
    }
}

} // namespace tovan
