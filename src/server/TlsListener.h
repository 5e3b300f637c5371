#pragma once

#include <QSslServer>

class QSslSocket;

namespace tovan {

// A QSslServer that also reports each TCP connection as soon as it is accepted, before
// any TLS byte arrives, so that silent clients are tracked from the start.
class TlsListener : public QSslServer {
    Q_OBJECT

public:
    using QSslServer::QSslServer;

signals:
    void tcpAccepted(QSslSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;
};

} // namespace tovan
