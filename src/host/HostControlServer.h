#pragma once

#include "relay/RelayConfiguration.h"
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

// The running host's end of `tovan-server pair | status | devices | unpair`, and of a second
// launch of the desktop application asking for the window: a local socket only the same
// user can open, speaking one JSON object per line.
class HostControlServer : public QObject {
    Q_OBJECT

public:
    // `relay` is what the host was configured with, so that status can tell a relay that is
    // not configured from one whose configuration is unusable.
    HostControlServer(PairingManager& pairing, ConnectionManager& connection, RelayConfiguration relay,
                      QObject* parent = nullptr);
    ~HostControlServer() override;

    // Listens at `socketPath`, replacing a socket file left by an earlier run.
    Result<void> listen(const QString& socketPath);
    // Whether this host has a window to show when another launch asks; a headless one has not.
    void setWindowAvailable(bool available) { m_windowAvailable = available; }

Q_SIGNALS:
    // Another launch of the desktop application asked for the window.
    void showWindowRequested();

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);
    void handle(QLocalSocket* socket, const HostControlRequest& request);
    HostControlReply statusReply() const;
    void addRelayStatus(HostControlReply& reply) const;
    void startPairing(QLocalSocket* socket);
    void unpair(QLocalSocket* socket, const QString& deviceID);

    PairingManager& m_pairing;
    ConnectionManager& m_connection;
    const RelayConfiguration m_relay;
    QLocalServer* m_server;
    bool m_windowAvailable = false;
};

} // namespace tovan
