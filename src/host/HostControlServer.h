#pragma once

#include "shared/Result.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace tovan {

class ConnectionManager;
class PairingManager;
struct HostControlReply;
struct HostControlRequest;

// The running host's end of `tovan-server pair | status | devices | unpair`: a local
// socket only the same user can open, speaking one JSON object per line.
class HostControlServer : public QObject {
    Q_OBJECT

public:
    HostControlServer(PairingManager& pairing, ConnectionManager& connection, QObject* parent = nullptr);
    ~HostControlServer() override;

    // Listens at `socketPath`, replacing a socket file left by an earlier run.
    Result<void> listen(const QString& socketPath);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);
    void handle(QLocalSocket* socket, const HostControlRequest& request);
    HostControlReply statusReply() const;
    void startPairing(QLocalSocket* socket);
    void unpair(QLocalSocket* socket, const QString& deviceID);

    PairingManager& m_pairing;
    ConnectionManager& m_connection;
    QLocalServer* m_server;
};

} // namespace tovan
