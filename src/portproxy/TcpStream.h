#pragma once

#include "TransportPacer.h"
#include "shared/DataEnvelope.h"
#include "shared/MessageTransport.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <cstdint>
#include <optional>

namespace tovan {

// One raw TCP connection to a local port, relayed to the phone that opened it: each read
// of at most 64 KiB becomes one "port_tcp_data", and the end of the connection one
// "port_tcp_close". Lives on the main thread, a child of PortProxy; it deletes itself
// once its connection is over.
class TcpStream : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kReadSize = 65536;

    TcpStream(QString streamId, quint16 port, const TransportPtr& transport, TransportPacer::Settings pacing,
              QObject* parent = nullptr);
    ~TcpStream() override;

    const QString& streamId() const { return m_streamId; }
    std::uint64_t connectionId() const { return m_pacer.connectionId(); }

    // Queued behind whatever is not yet written; the outcome is not observed.
    void write(const QByteArray& data);
    // Drops the connection without a word to the phone.
    void cancel();
    bool isDone() const { return m_done; }

Q_SIGNALS:
    // The connection ended by itself and the phone has been told. Not emitted after cancel().
    void finished();

private:
    void readAvailable();
    void onError(QAbstractSocket::SocketError error);
    void finish(const std::optional<QString>& error);

    const QString m_streamId;
    const quint16 m_port;
    QTcpSocket m_socket;
    TransportPacer m_pacer;
    const DataEnvelope m_envelope;
    QByteArray m_buffer;
    bool m_connected = false;
    bool m_peerClosed = false;
    bool m_done = false;
    std::optional<QString> m_error;
};

} // namespace tovan
