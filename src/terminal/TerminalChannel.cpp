#include "TerminalChannel.h"

#include "PTYManager.h"
#include "shared/MessageRouter.h"
#include "shared/TerminalMessages.h"
#include "shared/TerminalOutputEnvelope.h"

#include <QPointer>

namespace tovan {

TerminalChannel::TerminalChannel(PTYManager& sessions, std::shared_ptr<const DescriptorBudget> descriptors,
                                 std::function<void()> sessionsChanged, QObject* parent)
    : QObject(parent)
    , m_sessions(sessions)
    , m_descriptors(std::move(descriptors))
    , m_sessionsChanged(std::move(sessionsChanged))
{
}

void TerminalChannel::registerRoutes(MessageRouter& router)
{
    auto& r = router;
    using C = MessageChannel;
    const auto reply = [](const TransportPtr& t, std::string_view type, const auto& record) {
        sendMessage(*t, C::terminal, type, record);
    };
    const auto changed = [this] {
        if (m_sessionsChanged)
            m_sessionsChanged();
    };

    r.beforeEach(C::terminal, [this, reply, &router](const TransportPtr& t) {
        if (!m_listSent.insert(t->connectionId()).second)
            return;
        const QStringList ids = m_sessions.sessionIds(router.clientID(t));
        reply(t, TerminalType::sessionsList, TerminalSessionsList { std::vector<QString>(ids.begin(), ids.end()) });
    });
    r.onConnectionClosed([this](std::uint64_t connectionId) { m_listSent.erase(connectionId); });

    r.on<TerminalCreate>(
        C::terminal, TerminalType::create, [this, reply, &router](TerminalCreate m, const TransportPtr& t) {
            // The end notice goes through whichever transport the session has
            // then; the counts only while this channel still exists.
            const auto onEnded
                = [guard = QPointer<TerminalChannel>(this), reply](const TransportPtr& last, const QString& sessionId) {
                      if (last)
                          reply(last, TerminalType::sessionEnded, TerminalSessionEnded { sessionId });
                      if (guard && guard->m_sessionsChanged)
                          guard->m_sessionsChanged();
                  };
            // The terminal, the shell's launch and its reaping take a few descriptors.
            if (const auto left = m_descriptors ? m_descriptors->check(4) : Result<void> {}; !left) {
                reply(t, TerminalType::createResponse, TerminalCreateResponse { m.sessionId, false, left.error() });
                return;
            }
            m_sessions.createSession(m.sessionId, m.workingDirectory, t, router.clientID(t), onEnded,
                                     [guard = QPointer<TerminalChannel>(this), reply, weak = WeakTransportPtr(t),
                                      sessionId = m.sessionId](Result<void> created) {
                                         if (created && guard && guard->m_sessionsChanged)
                                             guard->m_sessionsChanged();
                                         const TransportPtr transport = weak.lock();
                                         if (!transport)
                                             return;
                                         reply(transport, TerminalType::createResponse,
                                               created ? TerminalCreateResponse { sessionId, true, std::nullopt }
                                                       : TerminalCreateResponse { sessionId, false, created.error() });
                                         transport->flush();
                                     });
        });
    r.on<TerminalInputPayload>(C::terminal, TerminalType::input, [this](TerminalInputPayload m, const TransportPtr&) {
        m_sessions.writeInput(m.sessionId, m.data);
    });
    r.on<TerminalResize>(C::terminal, TerminalType::resize, [this](TerminalResize m, const TransportPtr&) {
        m_sessions.resize(m.sessionId, m.cols, m.rows);
    });
    r.on<TerminalClose>(C::terminal, TerminalType::close, [this, changed](TerminalClose m, const TransportPtr&) {
        m_sessions.closeSession(m.sessionId);
        changed();
    });
    // The reply goes first, then what the session printed meanwhile.
    r.on<TerminalResume>(C::terminal, TerminalType::resume, [this, reply](TerminalResume m, const TransportPtr& t) {
        const auto replay = m_sessions.resumeSession(m.sessionId, t);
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

} // namespace tovan
