#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Real services on 127.0.0.1, port 0, standing in for the development servers a phone
// reaches through the host: HTTP/1.1, WebSocket and raw TCP.
namespace tovan::test {

using namespace std::chrono_literals;

// An HTTP/1.1 server that answers each request with the bytes its handler returns, then
// closes the connection.
class LocalHttpServer : public QObject {
    Q_OBJECT

public:
    struct Request {
        QByteArray method;
        QByteArray target;
        // In the order received, names as sent.
        std::vector<std::pair<QByteArray, QByteArray>> fields;
        QByteArray body;

        // All values of the fields of that name (compared without case).
        std::vector<QByteArray> values(QByteArrayView name) const;
    };
    using Handler = std::function<QByteArray(const Request&)>;

    explicit LocalHttpServer(QObject* parent = nullptr);

    quint16 port() const { return m_server.serverPort(); }
    // The default answers 200 with the body "ok".
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // Accepted connections are left unanswered: no byte is read or written.
    void setSilent(bool silent) { m_silent = silent; }

    const std::vector<Request>& requests() const { return m_requests; }
    int connectionCount() const { return m_connections; }

    // A complete response: status line, fields (Content-Length added), body.
    static QByteArray response(int status, const QByteArray& body,
                               std::vector<std::pair<QByteArray, QByteArray>> fields = {});

    // Serves a connection accepted elsewhere (by a TLS server, say) like one of its own.
    void serve(QTcpSocket* socket);

private:
    QTcpServer m_server;
    Handler m_handler;
    bool m_silent = false;
    std::vector<Request> m_requests;
    std::vector<QPointer<QTcpSocket>> m_silentSockets;
    int m_connections = 0;
};

// A WebSocket server that keeps every client connection and what it received.
class LocalWebSocketServer : public QObject {
    Q_OBJECT

public:
    struct Client {
        QPointer<QWebSocket> socket;
        std::vector<QByteArray> received; // text and binary alike
        bool disconnected = false;
        QWebSocketProtocol::CloseCode closeCode = QWebSocketProtocol::CloseCodeNormal;
    };

    explicit LocalWebSocketServer(QObject* parent = nullptr);
    ~LocalWebSocketServer() override;

    quint16 port() const { return m_server.serverPort(); }
    // Connections accepted so far, in order; waits up to `deadline` for the n-th.
    Client* client(std::size_t index, std::chrono::milliseconds deadline = 5s);
    std::size_t clientCount() const { return m_clients.size(); }

private:
    QWebSocketServer m_server;
    std::vector<std::unique_ptr<Client>> m_clients;
};

// A TCP server that keeps every accepted socket and the bytes each one received.
class LocalTcpServer : public QObject {
    Q_OBJECT

public:
    struct Client {
        QPointer<QTcpSocket> socket;
        QByteArray received;
        bool disconnected = false;
    };

    explicit LocalTcpServer(QObject* parent = nullptr);
    ~LocalTcpServer() override;

    quint16 port() const { return m_server.serverPort(); }
    Client* client(std::size_t index, std::chrono::milliseconds deadline = 5s);
    std::size_t clientCount() const { return m_clients.size(); }

private:
    QTcpServer m_server;
    std::vector<std::unique_ptr<Client>> m_clients;
};

// A port on 127.0.0.1 where nothing listens (a port just released by a listener).
quint16 unusedLocalPort();

} // namespace tovan::test
