#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace tovan {

class ConnectionManager;
class DefaultPairingStore;
class PairingManager;

// The running host's end of `tovan-server pair | status | devices | unpair`: a local
// socket only the same user can open, speaking one JSON object per line.
class HostControlServer : public QObject {
    Q_OBJECT

public:
    using TrackEvent = std::function<void(const QString& event)>;

    HostControlServer(PairingManager& pairing, ConnectionManager& connection,
                      std::shared_ptr<DefaultPairingStore> pairingStore, TrackEvent trackEvent,
                      QObject* parent = nullptr);
    ~HostControlServer() override;

    // Listens at `socketPath`, replacing a socket file left by an earlier run.
    bool listen(const QString& socketPath, QString* error);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);
    void handle(QLocalSocket* socket, const QJsonObject& request);
    void startPairing(QLocalSocket* socket);
    void unpair(QLocalSocket* socket, const QString& deviceID);

    PairingManager& m_pairing;
    ConnectionManager& m_connection;
    const std::shared_ptr<DefaultPairingStore> m_pairingStore;
    const TrackEvent m_trackEvent;
    QLocalServer* m_server;
};

// Sends one JSON object as a line.
void writeControlMessage(QLocalSocket& socket, const QJsonObject& message);

} // namespace tovan
