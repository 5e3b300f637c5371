#include "TlsListener.h"

#include <QSslSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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
    QSslServer::incomingConnection(descriptor);
    // The base class made the socket a child of this server; find it by its descriptor.
    const auto sockets = findChildren<QSslSocket*>(Qt::FindDirectChildrenOnly);
    for (auto it = sockets.crbegin(); it != sockets.crend(); ++it) {
        if ((*it)->socketDescriptor() == descriptor) {
            enableKeepAlive(**it, descriptor);
            emit tcpAccepted(*it);
            return;
        }
    }
}

} // namespace tovan
