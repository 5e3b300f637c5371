/*
 * Builds the session managers and the channels that expose them to a phone, and wires them to one
 * descriptor budget and one set of agent backends. The managers are made first because the
 * channels hold references to them, and destruction runs the other way. The same channels register
 * their routes with each server passed to attach(), so sessions do not depend on one server's
 * life. Changes in agent or terminal sessions meet in a single count callback.
 */
#include "PhoneServices.h"

#include "agents/AgentBackends.h"
#include "agents/AgentChannel.h"
#include "agents/AgentProcessManager.h"
#include "git/FilesystemChannel.h"
#include "git/GitChannel.h"
#include "platform/XdgDirectories.h"
#include "portproxy/PortProxy.h"
#include "server/WebSocketServer.h"
#include "terminal/PTYManager.h"
#include "terminal/TerminalChannel.h"

namespace tovan {

namespace {

constexpr std::uint64_t kHostDescriptors = 64;

// Git runs ask the same budget as everything else a phone opens, unless a caller gave
// them one of their own.
GitOptions withDescriptors(GitOptions options, const std::shared_ptr<const DescriptorBudget>& budget)
{
    if (!options.descriptors)
        options.descriptors = budget;
    return options;
}

AgentProcessManager::Options agentSessionOptions(const PhoneServicesOptions& options)
{
    AgentProcessManager::Options sessions;
    sessions.sessionsFolder = options.agentSessionsFolder;
    return sessions;
}

} // namespace

QString PhoneServices::agentSessionsFolder(const XdgDirectories& directories)
{
    return directories.applicationDataDir() + QStringLiteral("/agent-sessions");
}

// The reserve is the unaccepted connections plus the host's own share: a limit of 100 would hold
// back 164 descriptors.
std::shared_ptr<const DescriptorBudget> PhoneServices::descriptorBudget(const ConnectionLimits& limits)
{
    return DescriptorBudget::forProcess(std::uint64_t(limits.maxUnaccepted) + kHostDescriptors);
}

// Members are initialised in the order the header declares them, and later ones use earlier ones:
// options, budget and backends must stay declared ahead of the managers, and those ahead of the
// channels. Own backends are made only when the caller passed none, and the reference then binds
// to whichever set exists.
PhoneServices::PhoneServices(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_descriptors(m_options.descriptors ? m_options.descriptors : descriptorBudget(ConnectionLimits {}))
    , m_ownAgentBackends(m_options.agentBackends ? nullptr : std::make_unique<AgentBackends>(m_options.agentHost))
    , m_agentBackends(m_options.agentBackends ? *m_options.agentBackends : *m_ownAgentBackends)
    , m_ptyManager(new PTYManager(this))
    , m_portProxy(new PortProxy(this))
    , m_agentSessions(new AgentProcessManager(m_agentBackends, agentSessionOptions(m_options), this))
    , m_terminal(new TerminalChannel(
          *m_ptyManager, m_descriptors, [this] { reportSessionCounts(); }, this))
    , m_agents(
          new AgentChannel(*m_agentSessions, AgentModelsDiscovery(m_agentBackends, m_options.modelsDiscovery), this))
    , m_git(new GitChannel(withDescriptors(m_options.git, m_descriptors), this))
    , m_filesystem(new FilesystemChannel(m_options.homeDirectory, this))
{
    m_portProxy->setDescriptorBudget(m_descriptors);
    m_agentSessions->setDescriptorBudget(m_descriptors);
    connect(m_agentSessions, &AgentProcessManager::sessionCountChanged, this, [this] { reportSessionCounts(); });
}

// The channels go before the sessions they serve, and nothing reports counts meanwhile;
// backends of their own go last.
PhoneServices::~PhoneServices()
{
    disconnect(m_agentSessions, nullptr, this, nullptr);
    // Deleted by hand although they have a parent: QObject would delete its children only after
    // this class's members are gone, when the agent sessions' own backends would no longer exist.
    delete m_filesystem;
    delete m_git;
    delete m_agents;
    delete m_terminal;
    delete m_agentSessions;
    delete m_portProxy;
    delete m_ptyManager;
}

void PhoneServices::attach(WebSocketServer& server)
{
    MessageRouter& router = server.router();
    m_terminal->registerRoutes(router);
    m_portProxy->registerRoutes(router);
    m_git->registerRoutes(router);
    m_filesystem->registerRoutes(router);
    m_agents->registerRoutes(router);
}

void PhoneServices::reportSessionCounts()
{
    // Both totals are passed whichever one changed, and the callback may be unset.
    if (m_options.onSessionCountsChanged)
        m_options.onSessionCountsChanged(m_agentSessions->sessionCount(), m_ptyManager->sessionCount());
}

} // namespace tovan
