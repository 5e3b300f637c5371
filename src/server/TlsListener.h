#pragma once

#include <QHostAddress>
#include <QTcpServer>

#include <memory>

namespace tovan {

class TlsServerContext;
class TlsStream;

// A TCP listener whose connections become TLS streams. Each is reported as soon as it is
// accepted, before any TLS byte arrives, so that silent clients are tracked from the start;
// the receiver starts its handshake. Connections are taken a few per pass of the event loop:
// a flood of them waits in the kernel's queue, not in front of the phones already connected.
class TlsListener : public QTcpServer {
    Q_OBJECT

public:
    TlsListener(std::shared_ptr<const TlsServerContext> context, QObject* parent = nullptr);
    ~TlsListener() override;

    // How many connections one pass of the event loop takes.
    static constexpr int kAcceptsPerPass = 16;
    // How many the kernel holds for the host meanwhile (it caps this at its somaxconn).
    static constexpr int kBacklog = 1024;

Q_SIGNALS:
    // A child of the listener until the receiver takes it.
    void tcpAccepted(TlsStream* stream);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void endPass();

    const std::shared_ptr<const TlsServerContext> m_context;
    int m_acceptedThisPass = 0;
};

} // namespace tovan
