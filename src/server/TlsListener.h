#pragma once

#include <QHostAddress>
#include <QTcpServer>

#include <functional>
#include <memory>

namespace tovan {

class TlsServerContext;
class TlsStream;

// A TCP listener whose connections become TLS streams. Each is reported as soon as it is
// accepted, before any TLS byte arrives, so that silent clients are tracked from the start;
// the receiver starts its handshake. A peer the opening filter refuses is closed at once,
// before any TLS work is spent on it.
class TlsListener : public QTcpServer {
    Q_OBJECT

public:
    TlsListener(std::shared_ptr<const TlsServerContext> context, QObject* parent = nullptr);
    ~TlsListener() override;

    using OpeningFilter = std::function<bool(const QHostAddress& peer)>;
    void setOpeningFilter(OpeningFilter filter) { m_openingFilter = std::move(filter); }

Q_SIGNALS:
    // A child of the listener until the receiver takes it.
    void tcpAccepted(TlsStream* stream);
    void openingRefused(const QHostAddress& peer);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    const std::shared_ptr<const TlsServerContext> m_context;
    OpeningFilter m_openingFilter;
};

} // namespace tovan
