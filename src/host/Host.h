#pragma once

#include "PhoneServices.h"
#include "agents/AgentBackends.h"
#include "platform/Settings.h"
#include "platform/SingleInstanceLock.h"
#include "relay/RelayConfiguration.h"
#include "server/WebSocketServer.h"
#include "shared/Result.h"
#include "shared/TovanConstants.h"

#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <memory>
#include <optional>

namespace tovan {

class ConnectionManager;
class DnsSdAdvertiser;
class HealthState;
class HostControlServer;
class PairingManager;
class TrustStore;
struct XdgDirectories;

struct HostOptions {
    quint16 port = TovanConstants::defaultPort;
    // For every server it makes (limits, liveness, pairing guesses).
    WebSocketServerOptions server;
    RelayConfiguration relay;
    // The bus of the Avahi daemon; empty means the system bus.
    QString advertiserBusAddress;
    // Empty: no control socket for `tovan-server pair | status | …`.
    QString controlSocketPath;
    // What the phone's shells, agents and git use; their descriptor budget and session
    // counts are the host's own.
    PhoneServices::Options services;
    // The deadlines of the look at the agent programs (the login shell, "agent" programs).
    AgentBackendsOptions agentBackends;
};

// What every run of the host does before it builds anything, headless or on a desktop:
// makes its folders private, takes the one-per-user lock (held while this lives) and opens
// the trust store.
class HostStartup {
public:
    explicit HostStartup(const XdgDirectories& directories);

    // The store; nothing when another copy of the host runs for this user. The error is
    // meant for standard error.
    Result<std::shared_ptr<TrustStore>> begin();

private:
    const XdgDirectories& m_directories;
    SingleInstanceLock m_lock;
};

// The host as one object graph, built once here for the headless program and the desktop
// application alike: health, DNS-SD advertisement, pairing, the phone's services, the
// server's lifecycle (with the relay) and the control socket. Each part has one owner:
// this. Main thread.
class Host : public QObject {
    Q_OBJECT

public:
    using Options = HostOptions;

    // `settings` is where the advertisement keeps its service name.
    Host(const Settings& settings, std::shared_ptr<TrustStore> store, Options options, QObject* parent = nullptr);
    ~Host() override;

    // A desktop host has a window that another launch may ask for (showWindowRequested);
    // call before open().
    void setWindowAvailable(bool available) { m_windowAvailable = available; }
    // Reads the paired devices and opens the control socket, when there is to be one.
    Result<void> open();
    // Starts the server (again, after stop() or a failure).
    void startServer();
    // No pairing code outlives the host; the server and its advertisement stop.
    void stop();

    ConnectionManager& connectionManager() { return *m_connectionManager; }
    PairingManager& pairingManager() { return *m_pairingManager; }
    AgentBackends& agentBackends() { return *m_agentBackends; }
    HealthState& healthState() { return *m_health; }
    PhoneServices& services() { return *m_services; }

    static QString controlSocketPath(const XdgDirectories& directories);
    // Each relay setting from its environment variable, else from the settings file; none
    // has a default.
    static RelayConfiguration relayConfiguration(const QProcessEnvironment& environment, const Settings& settings);

Q_SIGNALS:
    // Another launch of the desktop application asked, over the control socket, for the window.
    void showWindowRequested();

private:
    const std::shared_ptr<TrustStore> m_store;
    const Options m_options;
    // Before and after everything that uses them.
    AgentBackends* m_agentBackends;
    HealthState* m_health;
    DnsSdAdvertiser* m_advertiser;
    PairingManager* m_pairingManager;
    PhoneServices* m_services;
    ConnectionManager* m_connectionManager;
    HostControlServer* m_control = nullptr;
    bool m_windowAvailable = false;
};

} // namespace tovan
