#pragma once

#include "AgentBackend.h"
#include "AgentHostEnvironment.h"
#include "AgentRun.h"
#include "platform/DescriptorBudget.h"
#include "shared/AgentMessages.h"
#include "shared/MessageTransport.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tovan {

class AgentBackends;
class AgentOutputThread;
class AgentSessionStore;
struct StoredAgentSession;

struct AgentProcessManagerOptions {
    // Recent events a session keeps for a phone that resumes it.
    std::size_t maxEventBuffer = 200;
    // Between the interrupt of a stopped program and the kill of its process group.
    // The claude program needs about 1.3 s after SIGINT to end its tools.
    std::chrono::milliseconds killDelay { 3000 };
    // Where the sessions are kept across restarts of the host (AgentSessionStore); empty:
    // they live as long as the manager.
    QString sessionsFolder;
    // Between a change of a streaming session and its record being written.
    std::chrono::milliseconds saveDelay { 1000 };
};

// The coding-agent sessions of the host. A session is named by the phone, runs one agent
// program at a time and outlives the connection that started it: its recent events are
// kept for a later resume, and its files (attachments) stay until it is removed. With a
// sessions folder, sessions also outlive the host: they are read back when it starts
// (operations wait for that), and a run that was in progress then ends failed, "interrupted
// by a restart of the host".
//
// Main thread. Program output is read, translated and kept in the session's buffer on a
// thread of the manager's own (AgentRun), where the processes of stopped runs are swept
// too; attachment files and session records are written on threads of their own.
// Operations on one session take effect in the order they were called, also when one of
// them waits for file work, and a session's next run starts only after the output of its
// previous run has ended. Every reply, status and event is sent from the main thread in
// the order produced; a resume replays the buffer, and the events of a run that follow
// are not sent again.
class AgentProcessManager : public QObject {
    Q_OBJECT

public:
    using Options = AgentProcessManagerOptions;

    // Each run takes the backend `backends` has for its program when it is built; the
    // backends outlive this.
    explicit AgentProcessManager(const AgentBackends& backends, Options options = {}, QObject* parent = nullptr);
    ~AgentProcessManager() override;

    // Replies go to `connection`; a session's events go to the connection that started
    // or last resumed it.
    void startSession(const AgentStartRequest& request, const TransportPtr& connection);
    void sendMessage(const AgentSendMessage& request, const TransportPtr& connection);
    void stopSession(const QString& sessionId, const TransportPtr& connection);
    void resumeSession(const QString& sessionId, const TransportPtr& connection);
    void removeSession(const QString& sessionId);
    void uploadFile(const AgentFileUpload& request, const TransportPtr& connection);
    void deleteFile(const QString& sessionId, const QString& fileId);

    bool hasSession(const QString& sessionId) const { return m_sessions.contains(sessionId); }
    int sessionCount() const { return static_cast<int>(m_sessions.size()); }
    // The home folder's ".tovan/attachments".
    const QString& attachmentsDirectory() const { return m_attachmentsDirectory; }
    // Each run asks it before it starts; a refusal ends the run as a program that could
    // not start.
    void setDescriptorBudget(std::shared_ptr<const DescriptorBudget> budget) { m_descriptors = std::move(budget); }

Q_SIGNALS:
    // A session was created or removed.
    void sessionCountChanged(int count);

private:
    struct Attachment {
        QString filename;
        QString serverPath;
    };
    struct Session;
    using SessionPtr = std::shared_ptr<Session>;

    // Calls on one session wait here while file work of that session is under way.
    struct Gate {
        int fileWorkInFlight = 0;
        std::deque<std::function<void()>> waiting;
    };

    void inOrder(const QString& sessionId, std::function<void()> operation);
    void runInBackgroundInOrder(const QString& sessionId, std::function<void()> work, std::function<void()> done);
    void fileWorkEnded(const QString& sessionId);

    void doStart(const AgentStartRequest& request, const TransportPtr& connection);
    void doSendMessage(const AgentSendMessage& request, const TransportPtr& connection);
    void doStop(const QString& sessionId, const TransportPtr& connection);
    void doResume(const QString& sessionId, const TransportPtr& connection);
    void doRemove(const QString& sessionId);
    void doUpload(const AgentFileUpload& request, const TransportPtr& connection);
    void doDeleteFile(const QString& sessionId, const QString& fileId);

    QString buildPrompt(const QString& prompt, const std::optional<std::vector<QString>>& fileIds,
                        const QString& sessionId) const;
    void launch(const SessionPtr& session, const AgentCommand& command);
    void startRun(const SessionPtr& session, AgentRun* run);
    void stopProcess(Session& session);
    void onEvents(const std::weak_ptr<Session>& weak, const std::vector<AgentRun::Envelope>& events);
    void onRunEnded(const std::weak_ptr<Session>& weak, AgentRun& run, bool exitedCleanly,
                    const std::optional<QString>& launchError);
    void addToBuffer(Session& session, AgentEventPayload event);
    void sendEvent(const Session& session, const AgentEventPayload& event);

    void restore(std::vector<StoredAgentSession> stored);
    // The session's record, now or with the next batch of changes.
    void save(const Session& session);
    void saveLater(const Session& session);
    void saveUnsaved();

    static void sendStatus(const TransportPtr& connection, const QString& sessionId, AgentSessionState state,
                           const std::optional<QString>& cliSessionId = std::nullopt);

    const AgentBackends& m_backends;
    const AgentHostEnvironment m_host;
    const Options m_options;
    const QString m_attachmentsDirectory;

    // Where every run's output is read; it stops after the runs are gone.
    const std::unique_ptr<AgentOutputThread> m_outputThread;
    std::shared_ptr<const DescriptorBudget> m_descriptors;
    std::map<QString, SessionPtr> m_sessions;
    std::map<QString, std::map<QString, Attachment>> m_sessionAttachments;
    std::map<QString, Gate> m_gates;
    // Operations that came before the kept sessions were read back, in order.
    std::vector<std::pair<QString, std::function<void()>>> m_whileLoading;
    bool m_loading = false;
    std::unique_ptr<AgentSessionStore> m_store;
    std::set<QString> m_unsaved;
    QTimer m_saveTimer;
    // Where each event's envelope is copied on its way to the transport.
    QByteArray m_envelope;
};

} // namespace tovan
