#pragma once

#include <QHostAddress>
#include <QSslServer>

#include <functional>

class QSslSocket;

namespace tovan {

// A QSslServer that also reports each TCP connection as soon as it is accepted, before
// any TLS byte arrives, so that silent clients are tracked from the start. A peer the
// opening filter refuses is closed at once, before any TLS work is spent on it.
class TlsListener : public QSslServer {
    Q_OBJECT

public:
    using QSslServer::QSslServer;

    using OpeningFilter = std::function<bool(const QHostAddress& peer)>;
    void setOpeningFilter(OpeningFilter filter) { m_openingFilter = std::move(filter); }

Q_SIGNALS:
    void tcpAccepted(QSslSocket* socket);
    void openingRefused(const QHostAddress& peer);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    OpeningFilter m_openingFilter;
};

} // namespace tovan
