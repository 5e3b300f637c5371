/*
 * Keeps each agent session as a JSON file in a private folder and does the file work on one
 * background thread. load, save and remove only queue a job; jobs run one after another, so a save
 * followed by a remove of the same session leaves no record. m_written gives each record's file
 * name a number that grows with each write, and the lowest goes once there are more than
 * kMaxSessions. readAll fills that map, so records of an earlier run count towards the limit only
 * after a load.
 */
#include "AgentSessionStore.h"

#include "AgentLogging.h"
#include "platform/PrivateFolders.h"
#include "shared/MessageEncoding.h"
#include "shared/UniqueFd.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tovan {

namespace {

constexpr auto kRecordSuffix = ".json"_L1;
constexpr auto kTemporarySuffix = ".tmp"_L1;

// The hash gives a name of fixed length without a "/", whatever the identifier holds. The same
// identifier gives the same name, so a save replaces the session's earlier record.
QString recordName(const QString& sessionId)
{
    const QByteArray hash = QCryptographicHash::hash(sessionId.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(hash.toHex().left(32)) + kRecordSuffix;
}

// write may take only part of the data: if 4 of 10 bytes go, the next call starts at the fifth. On
// failure errno is left for the caller.
bool writeAll(int fd, const QByteArray& data)
{
    const char* next = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, std::size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        next += written;
        left -= written;
    }
    return true;
}

} // namespace

AgentSessionStore::AgentSessionStore(QString folder)
    : m_folder(std::move(folder))
{
    // One thread: the records are written in the order asked.
    m_queue.setMaxThreadCount(1);
    // A negative timeout keeps the idle thread from expiring.
    m_queue.setExpiryTimeout(-1);
}

AgentSessionStore::~AgentSessionStore()
{
    // The jobs use `this`, so they must end before the members go; saves still queued are written
    // here.
    m_queue.waitForDone();
}

void AgentSessionStore::load(QObject* context, std::function<void(std::vector<StoredAgentSession>)> loaded)
{
    m_queue.start([this, context, loaded = std::move(loaded)] {
        auto sessions = std::make_shared<std::vector<StoredAgentSession>>(readAll());
        // `loaded` runs in the thread of `context`, through its event loop, so `context` must
        // still exist when this job posts the call. The shared pointer lets the sessions be moved
        // into the callback instead of copied.
        QMetaObject::invokeMethod(
            context, [loaded, sessions] { loaded(std::move(*sessions)); }, Qt::QueuedConnection);
    });
}

void AgentSessionStore::save(StoredAgentSession session)
{
    m_queue.start([this, session = std::move(session)] { write(session); });
}

void AgentSessionStore::remove(const QString& sessionId)
{
    m_queue.start([this, name = recordName(sessionId)] { erase(name); });
}

std::vector<StoredAgentSession> AgentSessionStore::readAll()
{
    std::vector<StoredAgentSession> sessions;
    const QDir folder(m_folder);
    if (!folder.exists())
        return sessions;
    // Newest first: those are kept when there are too many.
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden, QDir::Time);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (name.endsWith(kTemporarySuffix)) {
            // What a host killed while writing left: the record before it stands.
            QFile::remove(entry.filePath());
            continue;
        }
        if (!name.endsWith(kRecordSuffix))
            continue;
        QFile file(entry.filePath());
        std::optional<StoredAgentSession> session;
        // The size is checked before the file is read into memory. A record of another format, or
        // under a name its identifier does not hash to, leaves `session` empty and is erased
        // below.
        if (entry.size() <= kMaxRecordBytes && file.open(QIODevice::ReadOnly)) {
            auto decoded = MessageEncoding::decode<StoredAgentSession>(file.readAll());
            if (decoded && decoded->format == StoredAgentSession::kFormat && recordName(decoded->sessionId) == name)
                session = std::move(*decoded);
            else if (!decoded)
                qCWarning(lcAgent) << "Removing an agent session record that does not read:" << decoded.error();
        }
        if (!session || sessions.size() >= kMaxSessions) {
            erase(name);
            continue;
        }
        sessions.push_back(std::move(*session));
    }
    // The newest was written last.
    std::uint64_t order = sessions.size();
    // Three sessions get 3, 2 and 1 in the order read, and m_writes becomes 3, so the next save
    // gets 4 and counts as the newest.
    for (const StoredAgentSession& session : sessions)
        m_written[recordName(session.sessionId)] = order--;
    m_writes = sessions.size();
    return sessions;
}

void AgentSessionStore::write(const StoredAgentSession& session)
{
    if (auto ready = ensurePrivateFolder(m_folder, WhenOpenToOthers::tighten); !ready) {
        qCWarning(lcAgent) << "Agent sessions are not kept:" << ready.error();
        return;
    }
    std::optional<QByteArray> json = MessageEncoding::encode(session);
    if (json && json->size() > kMaxRecordBytes) {
        // Too long a story: its newest part is kept.
        StoredAgentSession shorter = session;
        // Each pass drops the oldest quarter of the events, at least one, and encodes again: 100
        // events become 75, then 57.
        while (json && json->size() > kMaxRecordBytes && !shorter.events.empty()) {
            const auto drop = std::max<std::size_t>(1, shorter.events.size() / 4);
            shorter.events.erase(shorter.events.begin(), shorter.events.begin() + std::ptrdiff_t(drop));
            json = MessageEncoding::encode(shorter);
        }
    }
    // A session too large even without events is not written, and its earlier record stays.
    if (!json || json->size() > kMaxRecordBytes) {
        qCWarning(lcAgent, "An agent session could not be written as a record");
        return;
    }

    const QString name = recordName(session.sessionId);
    const QByteArray path = QFile::encodeName(m_folder + u'/' + name);
    const QByteArray temporary = path + kTemporarySuffix.data();
    // Opened so that the folder can be synced after the rename, which puts the new name on disk
    // too.
    const UniqueFd folder(::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // O_TRUNC clears what an interrupted write left under this name, and O_NOFOLLOW makes the open
    // fail if the name is a symbolic link.
    UniqueFd file(::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    const bool written = folder && file && writeAll(file.get(), *json) && ::fsync(file.get()) == 0;
    // Kept now, because closing the file may change errno before it is logged.
    const int error = errno;
    file.reset();
    // Renamed only once whole and on disk, so a host killed meanwhile keeps the last one.
    if (!written || ::rename(temporary.constData(), path.constData()) != 0) {
        qCWarning(lcAgent, "An agent session record could not be written: %s", std::strerror(written ? errno : error));
        ::unlink(temporary.constData());
        return;
    }
    ::fsync(folder.get());
    m_written[name] = ++m_writes;
    // The record just written has the highest number, so an older one goes first.
    while (m_written.size() > kMaxSessions) {
        const auto oldest = std::min_element(m_written.begin(), m_written.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
        erase(oldest->first);
    }
}

// Takes the name by value: write passes the key of the very map entry that is erased first, and
// the name is still needed for the path.
void AgentSessionStore::erase(QString fileName)
{
    m_written.erase(fileName);
    const QByteArray path = QFile::encodeName(m_folder + u'/' + fileName);
    ::unlink(path.constData());
}

} // namespace tovan
