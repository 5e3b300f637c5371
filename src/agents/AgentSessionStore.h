#pragma once

#include "shared/AgentMessages.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tovan {

// A file the phone attached to the session's prompts.
struct StoredAttachment {
    QString fileId;
    QString filename;
    QString serverPath;

    bool operator==(const StoredAttachment&) const = default;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("fileId", &StoredAttachment::fileId),
                            wire::field("filename", &StoredAttachment::filename),
                            wire::field("serverPath", &StoredAttachment::serverPath) };
    }
};

// An agent session as it is kept across restarts of the host: enough to replay it to a
// phone that resumes it, to continue the program's own conversation, and to name the
// files attached before.
struct StoredAgentSession {
    // Records of another format are not read.
    static constexpr std::int64_t kFormat = 1;

    std::int64_t format = kFormat;
    QString sessionId;
    AgentBackendType backend = AgentBackendType::claude;
    std::optional<QString> workingDirectory;
    std::optional<QString> cliSessionId;
    std::optional<AgentModel> model;
    // Running: a run was in progress when the record was written.
    AgentSessionState state = AgentSessionState::completed;
    // The latest run was one in progress when the host stopped.
    bool interruptedByRestart = false;
    // The replay buffer, oldest first.
    std::vector<AgentEventPayload> events;
    std::vector<StoredAttachment> attachments;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("format", &StoredAgentSession::format),
                            wire::field("sessionId", &StoredAgentSession::sessionId),
                            wire::field("backend", &StoredAgentSession::backend),
                            wire::field("workingDirectory", &StoredAgentSession::workingDirectory),
                            wire::field("cliSessionId", &StoredAgentSession::cliSessionId),
                            wire::field("model", &StoredAgentSession::model),
                            wire::field("state", &StoredAgentSession::state),
                            wire::field("interruptedByRestart", &StoredAgentSession::interruptedByRestart),
                            wire::field("events", &StoredAgentSession::events),
                            wire::field("attachments", &StoredAgentSession::attachments) };
    }
};

// The records of agent sessions in a folder of the host's data: one file per session,
// named by a hash of its identifier (a phone's identifier never becomes a path), written
// whole or not at all (a temporary file, flushed, renamed) and readable by this user
// only. At most kMaxSessions records of at most kMaxRecordBytes each: a record that would
// be larger keeps its newest events, and the least recently written record goes first.
//
// Main thread; the files are read and written in the order asked, on a thread of the
// store's own.
class AgentSessionStore {
public:
    static constexpr std::size_t kMaxSessions = 100;
    static constexpr qsizetype kMaxRecordBytes = 1024 * 1024;

    explicit AgentSessionStore(QString folder);
    // Waits for the writes asked so far: what the host knew when it stopped is kept.
    ~AgentSessionStore();
    AgentSessionStore(const AgentSessionStore&) = delete;
    AgentSessionStore& operator=(const AgentSessionStore&) = delete;

    // Every record, newest first, handed to `loaded` on `context`'s thread. Records that
    // cannot be read, and left-over temporary files, are removed.
    void load(QObject* context, std::function<void(std::vector<StoredAgentSession>)> loaded);
    void save(StoredAgentSession session);
    void remove(const QString& sessionId);

    const QString& folder() const { return m_folder; }

private:
    // On the store's thread.
    std::vector<StoredAgentSession> readAll();
    void write(const StoredAgentSession& session);
    void erase(QString fileName);

    const QString m_folder;
    QThreadPool m_queue;
    // On the store's thread: the records on disk by file name, with when each was written.
    std::map<QString, std::uint64_t> m_written;
    std::uint64_t m_writes = 0;
};

} // namespace tovan
