#include "TlsListener.h"

#include <QSslSocket>

namespace tovan {

void TlsListener::incomingConnection(qintptr descriptor)
{
    QSslServer::incomingConnection(descriptor);
    // The base class made the socket a child of this server; find it by its descriptor.
    const auto sockets = findChildren<QSslSocket*>(Qt::FindDirectChildrenOnly);
    for (auto it = sockets.crbegin(); it != sockets.crend(); ++it) {
        if ((*it)->socketDescriptor() == descriptor) {
            (*it)->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
            emit tcpAccepted(*it);
            return;
        }
    }
}

} // namespace tovan
