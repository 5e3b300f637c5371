#pragma once

#include "DirectConnection.h"
#include "MessageRouter.h"
#include "shared/CertificateUtilities.h"
#include "shared/MessageTransport.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

class QSslSocket;
class QWebSocket;
class QWebSocketServer;

namespace tovan {

class TlsListener;

// The phone-facing listener: TLS WebSocket on one TCP port. Tracks every connection from
// TCP accept to close, hands each received message to handleMessage one at a time in
// arrival order, applies the decode-failure policy and answers through the connection.
// Lives on the main thread.
class WebSocketServer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isListening READ isListening NOTIFY isListeningChanged)
    // 0 while not listening.
    Q_PROPERTY(int port READ portNumber NOTIFY portChanged)
    Q_PROPERTY(int connectedCount READ connectedCount NOTIFY connectedCountChanged)

public:
    struct Options {
        // A connection that is not a ready WebSocket this long after TCP accept is dropped.
        std::chrono::milliseconds handshakeTimeout { 10000 };
        // Larger incoming messages close the connection; above the largest attachment.
        quint64 maxIncomingMessageSize = 64ull * 1024 * 1024;
    };

    WebSocketServer(TlsIdentity identity, QByteArray serverCertificateDER, Options options, QObject* parent = nullptr);
    WebSocketServer(TlsIdentity identity, QByteArray serverCertificateDER, QObject* parent = nullptr);
    ~WebSocketServer() override;

    // Opens the listener on all interfaces (port 0 picks a free one). Returns the error
    // text on failure; does nothing when already listening.
    std::optional<QString> start(quint16 port);
    // Cancels every connection and the listener.
    void stop();

    // Decodes and routes one envelope that arrived on `transport` (a direct connection or
    // a relay bridge).
    void handleMessage(const QByteArray& bytes, const TransportPtr& transport);

    bool isListening() const { return m_isListening; }
    std::optional<quint16> port() const { return m_port; }
    int portNumber() const { return m_port.value_or(0); }
    int connectedCount() const { return m_connectedCount; }

    const QByteArray& serverCertificateDER() const { return m_serverCertificateDER; }
    MessageRouter& router() { return m_router; }

signals:
    void isListeningChanged(bool isListening);
    void portChanged();
    void connectedCountChanged(int connectedCount);

private:
    void onTcpAccepted(QSslSocket* socket);
    void onEncrypted(QSslSocket* socket);
    void onWebSocketReady();
    void onHandshakeTimeout(std::uint64_t connectionId);
    void failPending(QSslSocket* socket, const QString& description);
    void onMessage(const DirectConnectionPtr& connection, const QByteArray& bytes);
    void onWebSocketDisconnected(const DirectConnectionPtr& connection);

    DirectConnectionPtr findPending(const QSslSocket* socket) const;
    bool isDirectConnection(std::uint64_t connectionId) const;
    void closeConnection(const DirectConnectionPtr& connection);
    void cleanupConnection(std::uint64_t connectionId);
    void registerControlHandlers();

    void setListening(bool listening, std::optional<quint16> port);
    void setConnectedCount(int count);

    const TlsIdentity m_identity;
    const QByteArray m_serverCertificateDER;
    const Options m_options;

    QPointer<TlsListener> m_listener;
    QPointer<QWebSocketServer> m_upgrader;

    std::vector<DirectConnectionPtr> m_connections;
    std::map<std::uint64_t, DirectConnectionPtr> m_pendingConnections;
    std::map<std::uint64_t, int> m_consecutiveDecodeFailures;

    MessageRouter m_router;

    bool m_isListening = false;
    std::optional<quint16> m_port;
    int m_connectedCount = 0;
};

} // namespace tovan
