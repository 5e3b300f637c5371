#pragma once

#include "RelayConfiguration.h"
#include "RelayMessageTransport.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>

class QSslSocket;
class QTimer;

namespace tovan {

// The registration of one relay token: an outbound WebSocket to the relay's registration
// endpoint, kept open and made again after every loss, with waits that grow while the
// relay stays unreachable. Over it the relay confirms the registration, announces a phone
// and carries that phone's messages (bridge mode). Main thread.
class RelayRegistration : public QObject {
    Q_OBJECT

public:
    RelayRegistration(QString token, QUrl endpoint, QSslConfiguration tls, const RelayTimings& timings,
                      QObject* parent = nullptr);
    ~RelayRegistration() override;

    const QString& token() const { return m_token; }

    void start();
    // Ends the loop for good: the connection closes and its bridge ends. Emits only
    // bridgeClosed.
    void cancel();

Q_SIGNALS:
    // True when the relay confirmed the registration, false when the connection was lost.
    void registeredChanged(bool registered);
    // The relay could not be reached, or its connection failed while no phone was bridged:
    // why, in a few words. A phone leaving a bridge is no failure.
    void failed(const QString& description);
    // A message from the phone, with the transport its replies go back through.
    void bridgeMessage(const QByteArray& bytes, const tovan::TransportPtr& transport);
    // Nothing more arrives on or leaves through the transport of that identifier.
    void bridgeClosed(quint64 connectionId);

private:
    void connectNow();
    void onConnected();
    void onText(const QByteArray& bytes);
    void deliver(const QByteArray& bytes);
    void ping();
    // Pings when due; drops a connection that fell silent or whose output stopped draining.
    void checkLiveness();
    // The connection failed or ended: reconnect after the current wait.
    void onLost(const QString& description);
    void closeConnection();
    RelayMessageTransportPtr transport();

    const QString m_token;
    const QUrl m_endpoint;
    const QSslConfiguration m_tls;
    const RelayTimings m_timings;

    std::chrono::milliseconds m_wait;
    bool m_cancelled = false;
    // The previous attempt failed too: the lines of a streak after its first go to debug.
    bool m_failing = false;

    QPointer<RelayWebSocket> m_socket;
    bool m_bridging = false;
    RelayMessageTransportPtr m_transport;

    QTimer* m_retryTimer;
    QTimer* m_connectTimer;
    QTimer* m_livenessTimer;
    QElapsedTimer m_lastHeard;
    QElapsedTimer m_lastProgress;
    QElapsedTimer m_lastQueued;
    QElapsedTimer m_lastPing;
    bool m_awaitingPong = false;
    bool m_pingFailing = false;
};

} // namespace tovan
