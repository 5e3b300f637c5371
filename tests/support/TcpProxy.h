#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>

namespace tovan::test {

// A TCP hop between a phone and the host that plays a bad network: it can stop taking the
// host's bytes (a phone that stops reading without closing: Wi-Fi lost, app suspended) or
// pass them on slowly. Connect the phone to port(); it forwards to the target port.
class TcpProxy : public QObject {
    Q_OBJECT

public:
    explicit TcpProxy(quint16 targetPort, QObject* parent = nullptr);
    ~TcpProxy() override;

    quint16 port() const { return m_server.serverPort(); }

    // From now on the host's bytes stay in the kernel's buffers, unread.
    void freeze();
    // From now on the phone's bytes stay in the kernel's buffers, unread (a host that
    // stops reading).
    void freezeFromPhone();
    // Passes on at most `bytes` of the host's output every `interval`.
    void throttle(qint64 bytes, std::chrono::milliseconds interval);
    // Whether the host closed its side.
    bool hostClosed() const { return m_hostClosed; }

private:
    void onNewConnection();
    void forwardFromHost();

    const quint16 m_targetPort;
    QTcpServer m_server;
    QPointer<QTcpSocket> m_phoneSide;
    QPointer<QTcpSocket> m_hostSide;
    QTimer m_pace;
    qint64 m_bytesPerTick = 0;
    bool m_frozen = false;
    bool m_phoneFrozen = false;
    bool m_hostClosed = false;
};

} // namespace tovan::test
