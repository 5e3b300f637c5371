#pragma once

#include "agents/AgentHostEnvironment.h"
#include "agents/AgentModelsDiscovery.h"
#include "git/GitManager.h"
#include "platform/DescriptorBudget.h"
#include "server/ConnectionAdmission.h"

#include <QDir>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace tovan {

class AgentBackends;
class AgentChannel;
class AgentProcessManager;
class FilesystemChannel;
class GitChannel;
class PTYManager;
class PortProxy;
class TerminalChannel;
class WebSocketServer;
struct XdgDirectories;

struct PhoneServicesOptions {
    // Where git lives and the environment it runs in.
    GitOptions git;
    // Directory listing shows this folder and everything below it, nothing else.
    QString homeDirectory = QDir::homePath();
    // Where the agent programs, their keys and the attachments folder are looked for.
    AgentHostEnvironment agentHost = AgentHostEnvironment::fromSystem();
    // The host's agent backends, which outlive the services; none: the services keep a set
    // of their own, on `agentHost`.
    AgentBackends* agentBackends = nullptr;
    // Where agent sessions are kept across restarts of the host; empty: not kept.
    QString agentSessionsFolder;
    // Time limits of the model discovery that answers "agent_models_request".
    AgentModelsDiscovery::Options modelsDiscovery;
    // What shells, agent runs, git and forwarded ports may open; none: forProcess() at the
    // default connection limits.
    std::shared_ptr<const DescriptorBudget> descriptors;
    // Told (agent sessions, terminal sessions) after the counts may have changed.
    std::function<void(int agents, int terminals)> onSessionCountsChanged;
};

// Everything a paired phone uses besides the connection itself: shells, coding agents,
// git, directory listing and local ports. Its sessions outlive connections and the servers
// that replace each other on a restart; attach() lets a new server serve them. Main thread.
class PhoneServices : public QObject {
    Q_OBJECT

public:
    using Options = PhoneServicesOptions;

    explicit PhoneServices(Options options = {}, QObject* parent = nullptr);
    ~PhoneServices() override;

    // The process's descriptor limit, less room for every connection not yet accepted and
    // the host's own files (Qt, the listener, the stores, the log, DNS-SD and the relay).
    static std::shared_ptr<const DescriptorBudget> descriptorBudget(const ConnectionLimits& limits);
    // The host's folder for agent sessions, in its data folder.
    static QString agentSessionsFolder(const XdgDirectories& directories);

    // Adds every route of the phone's channels to `server`'s table.
    void attach(WebSocketServer& server);

    PTYManager& ptyManager() { return *m_ptyManager; }
    PortProxy& portProxy() { return *m_portProxy; }
    AgentProcessManager& agentSessions() { return *m_agentSessions; }

private:
    void reportSessionCounts();

    const Options m_options;
    const std::shared_ptr<const DescriptorBudget> m_descriptors;
    std::unique_ptr<AgentBackends> m_ownAgentBackends;
    AgentBackends& m_agentBackends;
    PTYManager* m_ptyManager;
    PortProxy* m_portProxy;
    AgentProcessManager* m_agentSessions;
    TerminalChannel* m_terminal;
    AgentChannel* m_agents;
    GitChannel* m_git;
    FilesystemChannel* m_filesystem;
};

} // namespace tovan
