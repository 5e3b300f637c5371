#include "AgentChannel.h"

#include "AgentProcessManager.h"
#include "shared/AgentMessages.h"
#include "shared/MessageRouter.h"

namespace tovan {

AgentChannel::AgentChannel(AgentProcessManager& sessions, AgentModelsDiscovery modelsDiscovery, QObject* parent)
    : QObject(parent)
    , m_sessions(sessions)
    , m_modelsDiscovery(std::move(modelsDiscovery))
{
}

void AgentChannel::registerRoutes(MessageRouter& router)
{
    auto& r = router;
    using C = MessageChannel;

    r.on<AgentStartRequest>(C::agent, AgentType::start,
                            [this](AgentStartRequest m, const TransportPtr& t) { m_sessions.startSession(m, t); });
    r.on<AgentSendMessage>(C::agent, AgentType::send,
                           [this](AgentSendMessage m, const TransportPtr& t) { m_sessions.sendMessage(m, t); });
    r.on<AgentStopRequest>(C::agent, AgentType::stop, [this](AgentStopRequest m, const TransportPtr& t) {
        m_sessions.stopSession(m.sessionId, t);
    });
    r.on<AgentResumeRequest>(C::agent, AgentType::resume, [this](AgentResumeRequest m, const TransportPtr& t) {
        m_sessions.resumeSession(m.sessionId, t);
    });
    r.on<AgentRemoveRequest>(C::agent, AgentType::remove, [this](AgentRemoveRequest m, const TransportPtr&) {
        m_sessions.removeSession(m.sessionId);
    });
    r.on<AgentFileUpload>(C::agent, AgentType::fileUpload,
                          [this](AgentFileUpload m, const TransportPtr& t) { m_sessions.uploadFile(m, t); });
    r.on<AgentFileDelete>(C::agent, AgentType::fileDelete, [this](AgentFileDelete m, const TransportPtr&) {
        m_sessions.deleteFile(m.sessionId, m.fileId);
    });
    // The programs are asked without blocking; the reply waits for them, holding the
    // requesting transport, and is dropped if this channel goes away first.
    r.onAnyPayload(C::agent, AgentType::modelsRequest, [this](const TransportPtr& t) {
        m_modelsDiscovery.fetchModels(this, [t](const AgentModelsResponse& models) {
            sendMessage(*t, MessageChannel::agent, AgentType::models, models);
        });
    });
}

} // namespace tovan
