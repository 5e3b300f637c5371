#pragma once

#include "relay/RelayConfiguration.h"
#include "server/ConnectionAdmission.h"
#include "shared/Result.h"

#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <memory>

namespace tovan {

class ConnectionManager;
class DnsSdAdvertiser;
class HealthState;
class HostControlServer;
class PairingManager;
class Settings;
class TrustStore;
struct XdgDirectories;

// The host without any window: stores, pairing, the server with its advertisement, and
// the control socket for `tovan-server pair | status | devices | unpair`.
class HeadlessHost : public QObject {
    Q_OBJECT

public:
    struct Options {
        quint16 port = 8765;
        ConnectionLimits connectionLimits;
        RelayConfiguration relay;
    };

    HeadlessHost(const XdgDirectories& directories, std::shared_ptr<TrustStore> store, Options options,
                 QObject* parent = nullptr);
    ~HeadlessHost() override;

    // Opens the control socket and starts the server.
    Result<void> start();
    void stop();

    ConnectionManager& connectionManager() { return *m_connectionManager; }

    static QString controlSocketPath(const XdgDirectories& directories);
    // Each relay setting from its environment variable, else from the settings file; none
    // has a default.
    static RelayConfiguration relayConfiguration(const QProcessEnvironment& environment, const Settings& settings);

private:
    const std::shared_ptr<TrustStore> m_store;
    HealthState* m_health;
    DnsSdAdvertiser* m_advertiser;
    PairingManager* m_pairingManager;
    ConnectionManager* m_connectionManager;
    HostControlServer* m_control;
    QString m_controlSocketPath;
};

} // namespace tovan
