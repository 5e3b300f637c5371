#include "PTYManager.h"

#include "ChildReaper.h"
#include "PTYLogging.h"
#include "PTYSession.h"
#include "ShellLauncher.h"
#include "TerminalModelThread.h"
#include "shared/BackgroundTask.h"

#include <QCoreApplication>
#include <limits>

Q_LOGGING_CATEGORY(lcPTY, "PTY")

namespace tovan {

namespace {
// Input for a shell that is still starting, as much as a running one would hold unread.
bool holdInput(QByteArray& held, QByteArrayView data)
{
    if (held.size() + data.size() > PTYSession::kMaxPendingInput)
        return false;
    held.append(data);
    return true;
}
} // namespace

PTYManager::PTYManager(QObject* parent)
    : QObject(parent)
    , m_models(std::make_unique<TerminalModelThread>())
    // Parented to the application so one still waiting for a child when the process ends
    // is freed with it.
    , m_reaper(new ChildReaper(QCoreApplication::instance()))
{
}

PTYManager::~PTYManager()
{
    while (!m_sessions.empty())
        closeSession(m_sessions.begin()->first);
    m_reaper->deleteWhenIdle();
}

void PTYManager::createSession(const QString& sessionId, const std::optional<QString>& workingDirectory,
                               const TransportPtr& connection, const QString& clientID,
                               SessionEndedCallback onSessionEnded, CreatedCallback created)
{
    if (hasSession(sessionId)) {
        created(Error { QStringLiteral("Session already exists") });
        return;
    }
    m_starting.emplace(sessionId, Starting {});
    // The result travels in a shared pointer: a future's result must be copyable, and the
    // launched terminal is not.
    runInBackground(
        this, [workingDirectory] { return std::make_shared<Result<LaunchedShell>>(launchShell(workingDirectory)); },
        [this, sessionId, connection = WeakTransportPtr(connection), clientID,
         onSessionEnded = std::move(onSessionEnded),
         created = std::move(created)](const std::shared_ptr<Result<LaunchedShell>>& launched) mutable {
            started(sessionId, std::move(*launched), connection, clientID, std::move(onSessionEnded), created);
        });
}

void PTYManager::started(const QString& sessionId, Result<LaunchedShell> launched, const WeakTransportPtr& connection,
                         const QString& clientID, SessionEndedCallback onSessionEnded, const CreatedCallback& created)
{
    auto node = m_starting.extract(sessionId);
    if (!launched) {
        created(Error { launched.error() });
        return;
    }
    const Starting pending = node.empty() ? Starting {} : std::move(node.mapped());
    auto session
        = std::make_unique<PTYSession>(sessionId, clientID, std::move(*launched), connection.lock(),
                                       std::move(onSessionEnded), m_models->newFeed(kInitialColumns, kInitialRows));
    session->setCongestionRecheckInterval(m_congestionRecheck);
    PTYSession* raw = session.get();
    connect(raw, &PTYSession::hungUp, this, [this, raw] { endSession(raw); });
    m_sessions.emplace(sessionId, std::move(session));
    if (pending.closed) {
        closeSession(sessionId);
    } else {
        if (pending.size)
            raw->resize(pending.size->first, pending.size->second);
        if (!pending.input.isEmpty())
            raw->writeInput(pending.input);
    }
    created({});
}

bool PTYManager::writeInput(const QString& sessionId, QByteArrayView data)
{
    PTYSession* session = find(sessionId);
    const auto starting = session ? m_starting.end() : m_starting.find(sessionId);
    if (!session && starting == m_starting.end())
        return false;
    if (session ? session->writeInput(data) : holdInput(starting->second.input, data))
        return true;
    qCWarning(lcPTY,
              "Terminal input of %lld bytes refused: session %s would hold more than %lld MiB its shell has not read",
              static_cast<long long>(data.size()), qUtf8Printable(sessionId),
              static_cast<long long>(PTYSession::kMaxPendingInput / (1024 * 1024)));
    return false;
}

void PTYManager::resize(const QString& sessionId, qint64 cols, qint64 rows)
{
    constexpr qint64 largest = std::numeric_limits<quint16>::max();
    if (cols < 0 || cols > largest || rows < 0 || rows > largest)
        return;
    if (PTYSession* session = find(sessionId))
        session->resize(static_cast<quint16>(cols), static_cast<quint16>(rows));
    else if (const auto starting = m_starting.find(sessionId); starting != m_starting.end())
        starting->second.size = { static_cast<quint16>(cols), static_cast<quint16>(rows) };
}

void PTYManager::closeSession(const QString& sessionId)
{
    if (const auto starting = m_starting.find(sessionId); starting != m_starting.end()) {
        starting->second.closed = true;
        return;
    }
    auto node = m_sessions.extract(sessionId);
    if (node.empty())
        return;
    const auto& session = node.mapped();
    session->terminate();
    const pid_t pid = session->processId();
    // Destroying the session closes the master, which also hangs the terminal up.
    node = {};
    m_reaper->reap(pid);
}

std::optional<std::vector<QByteArray>> PTYManager::resumeSession(const QString& sessionId,
                                                                 const TransportPtr& connection)
{
    PTYSession* session = find(sessionId);
    if (!session)
        return std::nullopt;
    return session->attach(connection);
}

void PTYManager::holdTerminalModels(bool held)
{
    m_models->hold(held);
}

QStringList PTYManager::sessionIds(const QString& clientID) const
{
    QStringList ids;
    for (const auto& [id, session] : m_sessions)
        if (session->clientID() == clientID)
            ids.append(id);
    return ids;
}

PTYSession* PTYManager::find(const QString& sessionId) const
{
    const auto it = m_sessions.find(sessionId);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

void PTYManager::endSession(PTYSession* hungUp)
{
    const QString sessionId = hungUp->sessionId();
    const auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end() || it->second.get() != hungUp)
        return;
    auto node = m_sessions.extract(it);
    const TransportPtr connection = node.mapped()->connection();
    const SessionEndedCallback ended = node.mapped()->onSessionEnded();
    m_reaper->reap(node.mapped()->processId());
    // We are inside the session's own signal: it is deleted once control is back in the
    // event loop, and with the manager if that comes first.
    PTYSession* session = node.mapped().release();
    session->setParent(this);
    session->deleteLater();
    if (ended)
        ended(connection, sessionId);
}

} // namespace tovan
