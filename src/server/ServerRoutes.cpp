// Every message type the host serves, in one table: channel, type, payload record, and
// the operation that answers it. Types not listed here are dropped without reply.
#include "ServerLogging.h"
#include "WebSocketServer.h"

#include "portproxy/PortProxy.h"
#include "shared/AgentMessages.h"
#include "shared/ControlMessages.h"
#include "shared/FilesystemMessages.h"
#include "shared/GitMessages.h"
#include "shared/PortMessages.h"
#include "shared/TerminalMessages.h"
#include "shared/TerminalOutputEnvelope.h"
#include "terminal/PTYManager.h"

namespace tovan {

void MessageRouter::logAnnouncement(const char* text)
{
    // Anyone may send these, over and over: not worth more than a debug line each.
    qCDebug(lcWebSocket, "%s", text);
}

void WebSocketServer::registerRoutes()
{
    auto& r = m_router;
    using C = MessageChannel;

    // Control: introduction, pairing, liveness.
    r.on<HandshakeRequest>(
        C::control, ControlType::handshakeRequest,
        [this](HandshakeRequest m, const TransportPtr& t) { m_control.handleHandshakeRequest(m, t); },
        "Received handshake_request");
    r.on<PairingRequest>(
        C::control, ControlType::pairingRequest,
        [this](PairingRequest m, const TransportPtr& t) { m_control.handlePairingRequest(m, t); },
        "Received pairing_request");
    r.on<PairingCertificateExchange>(
        C::control, ControlType::pairingCertificateExchange,
        [this](PairingCertificateExchange m, const TransportPtr& t) { m_control.handleCertificateExchange(m, t); });
    r.on<AppPing>(C::control, ControlType::appPing,
                  [this](AppPing m, const TransportPtr& t) { m_control.handlePing(m, t); });

    registerTerminalRoutes();
    registerPortRoutes();
    registerGitRoutes();
    registerFilesystemRoutes();
    registerAgentRoutes();
}

// Terminal: shells on pseudo-terminals that outlive the connection that opened them.
void WebSocketServer::registerTerminalRoutes()
{
    auto& r = m_router;
    using C = MessageChannel;
    const auto reply = [](const TransportPtr& t, std::string_view type, const auto& record) {
        sendMessage(*t, C::terminal, type, record);
    };

    // Each connection learns its sessions once, ahead of the answer to its first terminal
    // message, whatever that message is.
    r.beforeEach(C::terminal, [this, reply](const TransportPtr& t) {
        ConnectionState& state = m_states[t->connectionId()];
        if (std::exchange(state.terminalListSent, true))
            return;
        const QStringList ids = m_ptyManager->sessionIds(state.handshakeClientID.value_or(QString()));
        reply(t, TerminalType::sessionsList, TerminalSessionsList { std::vector<QString>(ids.begin(), ids.end()) });
    });

    r.on<TerminalCreate>(C::terminal, TerminalType::create, [this, reply](TerminalCreate m, const TransportPtr& t) {
        const ConnectionState& state = m_states[t->connectionId()];
        // The end notice goes through whichever transport the session has then; the
        // counts only while this server still exists.
        const auto onEnded
            = [guard = QPointer<WebSocketServer>(this), reply](const TransportPtr& last, const QString& sessionId) {
                  if (last)
                      reply(last, TerminalType::sessionEnded, TerminalSessionEnded { sessionId });
                  if (guard)
                      guard->reportSessionCounts();
              };
        // The terminal, the shell's launch and its reaping take a few descriptors.
        if (const auto left = m_descriptors->check(4); !left) {
            reply(t, TerminalType::createResponse, TerminalCreateResponse { m.sessionId, false, left.error() });
            return;
        }
        const auto created = m_ptyManager->createSession(m.sessionId, m.workingDirectory, t,
                                                         state.handshakeClientID.value_or(QString()), onEnded);
        if (!created) {
            reply(t, TerminalType::createResponse, TerminalCreateResponse { m.sessionId, false, created.error() });
            return;
        }
        reportSessionCounts();
        reply(t, TerminalType::createResponse, TerminalCreateResponse { m.sessionId, true, std::nullopt });
    });
    r.on<TerminalInputPayload>(C::terminal, TerminalType::input, [this](TerminalInputPayload m, const TransportPtr&) {
        m_ptyManager->writeInput(m.sessionId, m.data);
    });
    r.on<TerminalResize>(C::terminal, TerminalType::resize, [this](TerminalResize m, const TransportPtr&) {
        m_ptyManager->resize(m.sessionId, m.cols, m.rows);
    });
    r.on<TerminalClose>(C::terminal, TerminalType::close, [this](TerminalClose m, const TransportPtr&) {
        m_ptyManager->closeSession(m.sessionId);
        reportSessionCounts();
    });
    // The reply goes first, then what the session printed meanwhile.
    r.on<TerminalResume>(C::terminal, TerminalType::resume, [this, reply](TerminalResume m, const TransportPtr& t) {
        const auto replay = m_ptyManager->resumeSession(m.sessionId, t);
        if (!replay) {
            reply(t, TerminalType::createResponse,
                  TerminalCreateResponse { m.sessionId, false, QStringLiteral("Session not found") });
            return;
        }
        reply(t, TerminalType::createResponse, TerminalCreateResponse { m.sessionId, true, std::nullopt });
        for (const QByteArray& chunk : *replay)
            t->send(encodeTerminalOutput(m.sessionId, chunk));
    });
}

// Port: HTTP requests, WebSocket streams and TCP streams to services on the loopback
// interface. Streams answer through the transport they were opened from until either
// side closes or that connection goes away.
void WebSocketServer::registerPortRoutes()
{
    auto& r = m_router;
    using C = MessageChannel;

    r.on<PortHttpRequest>(C::port, PortType::httpRequest,
                          [this](PortHttpRequest m, const TransportPtr& t) { m_portProxy->handleHttpRequest(m, t); });
    r.on<PortStreamOpen>(C::port, PortType::streamOpen,
                         [this](PortStreamOpen m, const TransportPtr& t) { m_portProxy->handleStreamOpen(m, t); });
    r.on<PortStreamData>(C::port, PortType::streamData,
                         [this](PortStreamData m, const TransportPtr&) { m_portProxy->handleStreamData(m); });
    r.on<PortStreamClose>(C::port, PortType::streamClose,
                          [this](PortStreamClose m, const TransportPtr&) { m_portProxy->handleStreamClose(m); });
    r.on<PortTcpConnect>(C::port, PortType::tcpConnect,
                         [this](PortTcpConnect m, const TransportPtr& t) { m_portProxy->handleTcpConnect(m, t); });
    r.on<PortTcpData>(C::port, PortType::tcpData,
                      [this](PortTcpData m, const TransportPtr&) { m_portProxy->handleTcpData(m); });
    r.on<PortTcpClose>(C::port, PortType::tcpClose,
                       [this](PortTcpClose m, const TransportPtr&) { m_portProxy->handleTcpClose(m); });
}

// Git: every request names its working copy; git runs off the main thread and each
// connection's replies keep the order of its requests.
void WebSocketServer::registerGitRoutes()
{
    auto& r = m_router;
    using C = MessageChannel;
    const auto serve = [this](const auto& request, const TransportPtr& t) { m_gitChannel.handle(request, t); };

    r.on<GitStatusRequest>(C::git, GitType::status, serve);
    r.on<GitDiffRequest>(C::git, GitType::diff, serve);
    r.on<GitStageRequest>(C::git, GitType::stage, serve);
    r.on<GitRestoreRequest>(C::git, GitType::restore, serve);
    r.on<GitCommitRequest>(C::git, GitType::commit, serve);
    r.on<GitPullRequest>(C::git, GitType::pull, serve);
    r.on<GitPushRequest>(C::git, GitType::push, serve);
    r.on<GitBranchListRequest>(C::git, GitType::branchList, serve);
    r.on<GitBranchCreateRequest>(C::git, GitType::branchCreate, serve);
    r.on<GitBranchDeleteRequest>(C::git, GitType::branchDelete, serve);
    r.on<GitBranchCheckoutRequest>(C::git, GitType::branchCheckout, serve);
}

// Filesystem: listing of folders under the home directory.
void WebSocketServer::registerFilesystemRoutes()
{
    m_router.on<FsListDirectory>(MessageChannel::filesystem, FilesystemType::listDirectory,
                                 [this](const FsListDirectory& request, const TransportPtr& t) {
                                     m_filesystemChannel.listDirectory(request, t);
                                 });
}

// Agent: coding-agent sessions that outlive the connection that started them, their
// attachments, and the model lists of both agent programs.
void WebSocketServer::registerAgentRoutes()
{
    auto& r = m_router;
    using C = MessageChannel;

    r.on<AgentStartRequest>(C::agent, AgentType::start, [this](AgentStartRequest m, const TransportPtr& t) {
        m_agentProcessManager->startSession(m, t);
    });
    r.on<AgentSendMessage>(C::agent, AgentType::send, [this](AgentSendMessage m, const TransportPtr& t) {
        m_agentProcessManager->sendMessage(m, t);
    });
    r.on<AgentStopRequest>(C::agent, AgentType::stop, [this](AgentStopRequest m, const TransportPtr& t) {
        m_agentProcessManager->stopSession(m.sessionId, t);
    });
    r.on<AgentResumeRequest>(C::agent, AgentType::resume, [this](AgentResumeRequest m, const TransportPtr& t) {
        m_agentProcessManager->resumeSession(m.sessionId, t);
    });
    r.on<AgentRemoveRequest>(C::agent, AgentType::remove, [this](AgentRemoveRequest m, const TransportPtr&) {
        m_agentProcessManager->removeSession(m.sessionId);
    });
    r.on<AgentFileUpload>(C::agent, AgentType::fileUpload, [this](AgentFileUpload m, const TransportPtr& t) {
        m_agentProcessManager->uploadFile(m, t);
    });
    r.on<AgentFileDelete>(C::agent, AgentType::fileDelete, [this](AgentFileDelete m, const TransportPtr&) {
        m_agentProcessManager->deleteFile(m.sessionId, m.fileId);
    });
    // The programs are asked without blocking; the reply waits for them, holding the
    // requesting transport, and is dropped if this server goes away first.
    r.onAnyPayload(C::agent, AgentType::modelsRequest, [this](const TransportPtr& t) {
        m_modelsDiscovery.fetchModels(this, [t](const AgentModelsResponse& models) {
            sendMessage(*t, MessageChannel::agent, AgentType::models, models);
        });
    });
}

} // namespace tovan
