#include "AgentProcessManager.h"

#include "AgentAttachments.h"
#include "AgentBackends.h"
#include "AgentEventBuffer.h"
#include "AgentLogging.h"
#include "AgentOutputThread.h"
#include "AgentRun.h"
#include "AgentSessionStore.h"
#include "shared/BackgroundTask.h"
#include "shared/HomePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>

using namespace Qt::StringLiterals;

namespace tovan {

struct AgentProcessManager::Session {
    QString sessionId;
    std::shared_ptr<const AgentBackend> backend;
    // Where events and end statuses go: the starting or last resuming connection.
    WeakTransportPtr connection;
    // The program's own session identifier, which follow-ups continue.
    std::optional<QString> cliSessionId;
    std::optional<QString> workingDirectory;
    std::optional<AgentModel> model;
    std::shared_ptr<AgentEventBuffer> events;
    // Events up to this number were replayed to the connection by its resume: the ones
    // still on their way from the run are not sent again.
    std::uint64_t replayedUpTo = 0;
    // The run a stop acts on: the latest launched, started or still waiting.
    QPointer<AgentRun> process;
    // The run whose output is being read; a later run waits for its end.
    QPointer<AgentRun> reading;
    QPointer<AgentRun> waiting;
    bool isRunning = false;
    // How the latest run ended (while none runs).
    AgentSessionState state = AgentSessionState::completed;
    // The run in progress when the host stopped was lost with it; a resume says failed.
    bool interruptedByRestart = false;
};

namespace {

const QString kInterruptedByRestart = u"interrupted by a restart of the host"_s;

// The last lines of a program's standard error, for the phone.
QString lastLines(const QByteArray& tail)
{
    QStringList lines = QString::fromUtf8(tail).trimmed().split(u'\n');
    constexpr qsizetype kLines = 20;
    if (lines.size() > kLines)
        lines = lines.mid(lines.size() - kLines);
    return lines.join(u'\n').trimmed();
}

} // namespace

AgentProcessManager::AgentProcessManager(const AgentBackends& backends, Options options, QObject* parent)
    : QObject(parent)
    , m_backends(backends)
    , m_host(backends.host())
    , m_options(options)
    , m_attachmentsDirectory(m_host.homePath(u".tovan/attachments"_s))
    , m_outputThread(std::make_unique<AgentOutputThread>())
{
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(m_options.saveDelay);
    connect(&m_saveTimer, &QTimer::timeout, this, &AgentProcessManager::saveUnsaved);
    if (m_options.sessionsFolder.isEmpty())
        return;
    m_store = std::make_unique<AgentSessionStore>(m_options.sessionsFolder);
    m_loading = true;
    m_store->load(this, [this](std::vector<StoredAgentSession> stored) { restore(std::move(stored)); });
}

// Destroying the runs kills whatever of them still runs, with one look at /proc for all;
// they go before the thread their output is read on.
AgentProcessManager::~AgentProcessManager()
{
    // As the host knew them: a run still in progress is kept as one.
    saveUnsaved();
    const QList<AgentRun*> runs = findChildren<AgentRun*>(Qt::FindDirectChildrenOnly);
    if (std::any_of(runs.begin(), runs.end(),
                    [](const AgentRun* run) { return run->hasStarted() && !run->hasEnded(); })) {
        const auto snapshot = AgentProcessTree::Snapshot::take();
        for (AgentRun* run : runs)
            run->kill(snapshot);
    }
    qDeleteAll(runs);
}

// ---------------------------------------------------------------------------------------
// Order of operations on one session

void AgentProcessManager::inOrder(const QString& sessionId, std::function<void()> operation)
{
    if (m_loading) {
        m_whileLoading.emplace_back(sessionId, std::move(operation));
        return;
    }
    const auto gate = m_gates.find(sessionId);
    if (gate == m_gates.end()) {
        operation();
        return;
    }
    gate->second.waiting.push_back(std::move(operation));
}

void AgentProcessManager::runInBackgroundInOrder(const QString& sessionId, std::function<void()> work,
                                                 std::function<void()> done)
{
    ++m_gates[sessionId].fileWorkInFlight;
    runInBackground(
        this,
        [work = std::move(work)] {
            work();
            return true;
        },
        [this, sessionId, done = std::move(done)](bool) {
            if (done)
                done();
            fileWorkEnded(sessionId);
        });
}

void AgentProcessManager::fileWorkEnded(const QString& sessionId)
{
    auto found = m_gates.find(sessionId);
    if (found == m_gates.end())
        return;
    --found->second.fileWorkInFlight;
    // Waiting operations run until one of them starts file work of its own.
    while (found != m_gates.end() && found->second.fileWorkInFlight == 0 && !found->second.waiting.empty()) {
        auto operation = std::move(found->second.waiting.front());
        found->second.waiting.pop_front();
        operation();
        found = m_gates.find(sessionId);
    }
    if (found != m_gates.end() && found->second.fileWorkInFlight == 0 && found->second.waiting.empty())
        m_gates.erase(found);
}

// ---------------------------------------------------------------------------------------
// Operations

void AgentProcessManager::startSession(const AgentStartRequest& request, const TransportPtr& connection)
{
    inOrder(request.sessionId, [this, request, connection] { doStart(request, connection); });
}

void AgentProcessManager::sendMessage(const AgentSendMessage& request, const TransportPtr& connection)
{
    inOrder(request.sessionId, [this, request, connection] { doSendMessage(request, connection); });
}

void AgentProcessManager::stopSession(const QString& sessionId, const TransportPtr& connection)
{
    inOrder(sessionId, [this, sessionId, connection] { doStop(sessionId, connection); });
}

void AgentProcessManager::resumeSession(const QString& sessionId, const TransportPtr& connection)
{
    inOrder(sessionId, [this, sessionId, connection] { doResume(sessionId, connection); });
}

void AgentProcessManager::removeSession(const QString& sessionId)
{
    inOrder(sessionId, [this, sessionId] { doRemove(sessionId); });
}

void AgentProcessManager::uploadFile(const AgentFileUpload& request, const TransportPtr& connection)
{
    inOrder(request.sessionId, [this, request, connection] { doUpload(request, connection); });
}

void AgentProcessManager::deleteFile(const QString& sessionId, const QString& fileId)
{
    inOrder(sessionId, [this, sessionId, fileId] { doDeleteFile(sessionId, fileId); });
}

void AgentProcessManager::doStart(const AgentStartRequest& request, const TransportPtr& connection)
{
    const auto backend = m_backends.backend(request.backend);
    if (!backend) {
        sendStatus(connection, request.sessionId, AgentSessionState::failed);
        return;
    }
    doStop(request.sessionId, connection);

    const QString prompt = buildPrompt(request.prompt, request.attachmentFileIds, request.sessionId);
    const AgentCommand command
        = backend->buildCommand(prompt, request.workingDirectory, request.mode, std::nullopt, request.model);
    auto session = std::make_shared<Session>();
    session->sessionId = request.sessionId;
    session->backend = backend;
    session->connection = connection;
    session->model = request.model;
    session->events = std::make_shared<AgentEventBuffer>(m_options.maxEventBuffer);
    // Replacing a session silences its runs: they hold it weakly.
    m_sessions[request.sessionId] = session;
    qCInfo(lcAgent, "Agent session started (%zu in all)", m_sessions.size());
    Q_EMIT sessionCountChanged(sessionCount());

    sendStatus(connection, request.sessionId, AgentSessionState::running);
    session->workingDirectory = request.workingDirectory;
    launch(session, command);
}

void AgentProcessManager::doSendMessage(const AgentSendMessage& request, const TransportPtr& connection)
{
    const auto found = m_sessions.find(request.sessionId);
    if (found == m_sessions.end()) {
        sendStatus(connection, request.sessionId, AgentSessionState::failed);
        return;
    }
    const SessionPtr session = found->second;
    // The program as the host knows it now: the user's environment may have come in, or
    // the program moved, since the session began.
    if (auto current = m_backends.backend(session->backend->backendId()))
        session->backend = std::move(current);
    const QString prompt = buildPrompt(request.text, request.attachmentFileIds, request.sessionId);
    const AgentCommand command = session->backend->buildCommand(prompt, session->workingDirectory, request.mode,
                                                                session->cliSessionId, session->model);
    // Events of the new run still go to the session's own connection.
    sendStatus(connection, request.sessionId, AgentSessionState::running);
    launch(session, command);
}

void AgentProcessManager::doStop(const QString& sessionId, const TransportPtr& connection)
{
    if (const auto found = m_sessions.find(sessionId); found != m_sessions.end())
        stopProcess(*found->second);
    sendStatus(connection, sessionId, AgentSessionState::stopped);
}

void AgentProcessManager::doResume(const QString& sessionId, const TransportPtr& connection)
{
    const auto found = m_sessions.find(sessionId);
    if (found == m_sessions.end()) {
        sendStatus(connection, sessionId, AgentSessionState::failed);
        return;
    }
    Session& session = *found->second;
    session.connection = connection;
    const AgentEventBuffer::Contents buffered = session.events->contents();
    session.replayedUpTo = buffered.lastSequence;
    for (const AgentEventPayload& event : buffered.events)
        sendEvent(session, event);
    const AgentSessionState state = session.isRunning ? AgentSessionState::running
        : session.interruptedByRestart                ? AgentSessionState::failed
                                                      : AgentSessionState::completed;
    sendStatus(connection, sessionId, state, session.cliSessionId);
}

void AgentProcessManager::doRemove(const QString& sessionId)
{
    if (const auto found = m_sessions.find(sessionId); found != m_sessions.end()) {
        stopProcess(*found->second);
        m_sessions.erase(found);
        m_unsaved.erase(sessionId);
        if (m_store)
            m_store->remove(sessionId);
        qCInfo(lcAgent, "Agent session removed (%zu left)", m_sessions.size());
        Q_EMIT sessionCountChanged(sessionCount());
    }
    m_sessionAttachments.erase(sessionId);
    // An identifier that is no single path component names no folder of ours.
    if (!AgentAttachments::isSafePathComponent(sessionId) || m_attachmentsDirectory.isEmpty())
        return;
    runInBackgroundInOrder(
        sessionId, [directory = m_attachmentsDirectory + u'/' + sessionId] { QDir(directory).removeRecursively(); },
        {});
}

void AgentProcessManager::doUpload(const AgentFileUpload& request, const TransportPtr& connection)
{
    const auto reply
        = [connection, sessionId = request.sessionId, fileId = request.fileId](const Result<QString>& stored) {
              AgentFileUploadResponse response { sessionId, fileId, stored.ok(), std::nullopt, std::nullopt };
              if (stored)
                  response.serverPath = *stored;
              else
                  response.error = stored.error();
              tovan::sendMessage(*connection, MessageChannel::agent, AgentType::fileUploadResponse, response);
          };
    if (request.data.size() > AgentAttachments::kMaxUploadBytes) {
        reply(Error { u"File too large (max 25 MB)"_s });
        return;
    }
    if (!AgentAttachments::isSafePathComponent(request.sessionId) || m_attachmentsDirectory.isEmpty()) {
        qCInfo(lcAgent, "Refusing an attachment for a session identifier that cannot name a folder");
        reply(Error { u"Invalid session identifier"_s });
        return;
    }
    auto stored = std::make_shared<std::optional<Result<QString>>>();
    runInBackgroundInOrder(
        request.sessionId,
        [stored, directory = m_attachmentsDirectory + u'/' + request.sessionId, filename = request.filename,
         data = request.data] { stored->emplace(AgentAttachments::store(directory, filename, data)); },
        [this, stored, reply, request] {
            const Result<QString>& result = **stored;
            if (result) {
                m_sessionAttachments[request.sessionId].insert_or_assign(request.fileId,
                                                                         Attachment { request.filename, *result });
                if (const auto session = m_sessions.find(request.sessionId); session != m_sessions.end())
                    saveLater(*session->second);
            } else {
                qCInfo(lcAgent) << "Attachment not stored:" << result.error();
            }
            reply(result);
        });
}

void AgentProcessManager::doDeleteFile(const QString& sessionId, const QString& fileId)
{
    const auto files = m_sessionAttachments.find(sessionId);
    if (files == m_sessionAttachments.end())
        return;
    const auto file = files->second.find(fileId);
    if (file == files->second.end())
        return;
    const QString path = file->second.serverPath;
    files->second.erase(file);
    if (files->second.empty())
        m_sessionAttachments.erase(files);
    if (const auto session = m_sessions.find(sessionId); session != m_sessions.end())
        saveLater(*session->second);
    runInBackgroundInOrder(sessionId, [path] { QFile::remove(path); }, {});
}

// ---------------------------------------------------------------------------------------
// Runs

QString AgentProcessManager::buildPrompt(const QString& prompt, const std::optional<std::vector<QString>>& fileIds,
                                         const QString& sessionId) const
{
    std::vector<QString> paths;
    const auto files = m_sessionAttachments.find(sessionId);
    if (fileIds && files != m_sessionAttachments.end()) {
        for (const QString& fileId : *fileIds)
            if (const auto file = files->second.find(fileId); file != files->second.end())
                paths.push_back(file->second.serverPath);
    }
    return AgentAttachments::promptWithAttachments(prompt, paths);
}

void AgentProcessManager::launch(const SessionPtr& session, const AgentCommand& command)
{
    stopProcess(*session);
    session->isRunning = true;
    session->interruptedByRestart = false;

    QString directory;
    if (const auto& requested = session->workingDirectory; requested && !requested->isEmpty()) {
        directory = expandHome(*requested, m_host.home());
        if (!QFileInfo(directory).isDir())
            directory.clear();
    }

    const std::weak_ptr<Session> weak = session;
    AgentRun::Callbacks callbacks;
    callbacks.onEvents = [this, weak](const std::vector<AgentRun::Envelope>& events) { onEvents(weak, events); };
    callbacks.onSessionNamed = [this, weak](const QString& cliSessionId) {
        if (const SessionPtr named = weak.lock()) {
            named->cliSessionId = cliSessionId;
            // Without it nothing could continue the conversation after a restart.
            save(*named);
        }
    };
    callbacks.onEnded = [this, weak](AgentRun& run, bool exitedCleanly, const std::optional<QString>& launchError) {
        onRunEnded(weak, run, exitedCleanly, launchError);
    };
    auto* run = new AgentRun(command, launchEnvironment(command, m_host.environment), directory, session->backend,
                             session->sessionId, session->events, *m_outputThread, std::move(callbacks), this);
    session->process = run;
    save(*session);
    if (session->reading) {
        session->waiting = run;
        return;
    }
    startRun(session, run);
}

void AgentProcessManager::startRun(const SessionPtr& session, AgentRun* run)
{
    session->reading = run;
    // Its pipes, the process and what the program opens for its tools.
    constexpr int kRunDescriptors = 8;
    if (m_descriptors) {
        if (const auto left = m_descriptors->check(kRunDescriptors); !left) {
            run->refuse(left.error());
            return;
        }
    }
    run->start();
}

void AgentProcessManager::stopProcess(Session& session)
{
    session.isRunning = false;
    const QPointer<AgentRun> run = std::exchange(session.process, nullptr);
    if (!run)
        return;
    if (!run->hasStarted()) {
        // Never started: it simply does not happen.
        if (session.waiting == run)
            session.waiting = nullptr;
        run->deleteLater();
        return;
    }
    run->interrupt(m_options.killDelay);
}

void AgentProcessManager::onEvents(const std::weak_ptr<Session>& weak, const std::vector<AgentRun::Envelope>& events)
{
    const SessionPtr session = weak.lock();
    if (!session)
        return;
    // The reader has put them in the session's buffer.
    saveLater(*session);
    const TransportPtr connection = session->connection.lock();
    if (!connection)
        return;
    for (const AgentRun::Envelope& event : events) {
        if (event.sequence <= session->replayedUpTo || event.bytes.isEmpty())
            continue;
        // Copied into a buffer of this thread, reused while the transport keeps no copy.
        m_envelope.resize(event.bytes.size());
        std::memcpy(m_envelope.data(), event.bytes.data(), std::size_t(event.bytes.size()));
        connection->send(m_envelope);
    }
}

void AgentProcessManager::onRunEnded(const std::weak_ptr<Session>& weak, AgentRun& ended, bool exitedCleanly,
                                     const std::optional<QString>& launchError)
{
    AgentRun* const run = &ended;
    run->deleteLater();
    const QByteArray errorTail = run->standardErrorTail();
    if (!launchError && (!exitedCleanly || !run->sawResult()) && !run->wasInterrupted())
        qCWarning(lcAgent, "Agent program %s ended (exit status %d%s); its standard error ends with:\n%s",
                  qUtf8Printable(QFileInfo(run->program()).fileName()), run->exitCode(),
                  run->sawResult() ? "" : ", no result", errorTail.constData());
    const SessionPtr session = weak.lock();
    if (!session)
        return;
    if (session->reading == run)
        session->reading = nullptr;
    // A run that was stopped or replaced leaves the flag to the run that replaced it.
    const bool current = session->process == run;
    const bool replaced = !current && session->process;
    if (current) {
        session->process = nullptr;
        session->isRunning = false;
    }
    const TransportPtr connection = session->connection.lock();
    if (launchError) {
        if (current)
            session->state = AgentSessionState::failed;
        sendEvent(*session, ErrorPayload { u"Failed to start agent: "_s + *launchError });
        sendStatus(connection, session->sessionId, AgentSessionState::failed);
    } else {
        AgentSessionState state = AgentSessionState::completed;
        if (run->wasInterrupted()) {
            state = AgentSessionState::stopped;
        } else if (run->reportedFailure()) {
            state = AgentSessionState::failed;
        } else if (!exitedCleanly || !run->sawResult()) {
            state = AgentSessionState::failed;
            QString message = exitedCleanly ? u"The agent ended without a result"_s
                : run->exitCode() >= 0      ? u"The agent exited with status %1"_s.arg(run->exitCode())
                                            : u"The agent crashed"_s;
            if (const QString detail = lastLines(errorTail); !detail.isEmpty())
                message += u":\n"_s + detail;
            const ErrorPayload error { message };
            addToBuffer(*session, error);
            sendEvent(*session, error);
        }
        if (current)
            session->state = state;
        // The phone already shows the run that replaced this one as running.
        if (!replaced)
            sendStatus(connection, session->sessionId, state, session->cliSessionId);
    }
    save(*session);
    if (session->waiting && !session->reading)
        startRun(session, std::exchange(session->waiting, nullptr));
}

// ---------------------------------------------------------------------------------------
// Records across restarts

void AgentProcessManager::restore(std::vector<StoredAgentSession> stored)
{
    std::size_t restored = 0;
    for (StoredAgentSession& record : stored) {
        auto backend = m_backends.backend(record.backend);
        if (!backend || m_sessions.contains(record.sessionId))
            continue;
        auto session = std::make_shared<Session>();
        session->sessionId = record.sessionId;
        session->backend = std::move(backend);
        session->workingDirectory = std::move(record.workingDirectory);
        session->cliSessionId = std::move(record.cliSessionId);
        session->model = std::move(record.model);
        session->state = record.state;
        session->interruptedByRestart = record.interruptedByRestart;
        session->events = std::make_shared<AgentEventBuffer>(m_options.maxEventBuffer);
        session->events->restore(std::move(record.events));
        for (StoredAttachment& file : record.attachments)
            m_sessionAttachments[session->sessionId].insert_or_assign(
                file.fileId, Attachment { std::move(file.filename), std::move(file.serverPath) });
        m_sessions[session->sessionId] = session;
        ++restored;
        if (record.state == AgentSessionState::running) {
            session->state = AgentSessionState::failed;
            session->interruptedByRestart = true;
            session->events->add(ErrorPayload { kInterruptedByRestart });
            save(*session);
        }
    }
    if (restored > 0) {
        qCInfo(lcAgent, "%zu agent session(s) kept from before the restart", restored);
        Q_EMIT sessionCountChanged(sessionCount());
    }
    m_loading = false;
    for (auto& [sessionId, operation] : std::exchange(m_whileLoading, {}))
        inOrder(sessionId, std::move(operation));
}

void AgentProcessManager::save(const Session& session)
{
    if (!m_store)
        return;
    m_unsaved.erase(session.sessionId);
    StoredAgentSession record;
    record.sessionId = session.sessionId;
    record.backend = session.backend->backendId();
    record.workingDirectory = session.workingDirectory;
    record.cliSessionId = session.cliSessionId;
    record.model = session.model;
    record.state = session.isRunning ? AgentSessionState::running : session.state;
    record.interruptedByRestart = session.interruptedByRestart;
    record.events = session.events->contents().events;
    if (const auto files = m_sessionAttachments.find(session.sessionId); files != m_sessionAttachments.end())
        for (const auto& [fileId, file] : files->second)
            record.attachments.push_back({ fileId, file.filename, file.serverPath });
    m_store->save(std::move(record));
}

void AgentProcessManager::saveLater(const Session& session)
{
    if (!m_store)
        return;
    m_unsaved.insert(session.sessionId);
    if (!m_saveTimer.isActive())
        m_saveTimer.start();
}

void AgentProcessManager::saveUnsaved()
{
    for (const QString& sessionId : std::exchange(m_unsaved, {}))
        if (const auto found = m_sessions.find(sessionId); found != m_sessions.end())
            save(*found->second);
}

void AgentProcessManager::addToBuffer(Session& session, AgentEventPayload event)
{
    session.events->add(std::move(event));
}

void AgentProcessManager::sendEvent(const Session& session, const AgentEventPayload& event)
{
    if (const TransportPtr connection = session.connection.lock())
        tovan::sendMessage(*connection, MessageChannel::agent, AgentType::event,
                           AgentEvent { session.sessionId, event });
}

void AgentProcessManager::sendStatus(const TransportPtr& connection, const QString& sessionId, AgentSessionState state,
                                     const std::optional<QString>& cliSessionId)
{
    if (connection)
        tovan::sendMessage(*connection, MessageChannel::agent, AgentType::status,
                           AgentSessionStatus { sessionId, state, cliSessionId, std::nullopt });
}

} // namespace tovan
