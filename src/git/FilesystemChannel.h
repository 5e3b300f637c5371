#pragma once

#include "ConnectionJobQueue.h"
#include "shared/FilesystemMessages.h"
#include "shared/MessageTransport.h"

#include <QObject>
#include <QString>

#include <cstdint>

namespace tovan {

class MessageRouter;

// Serves the filesystem channel: each "fs_list_directory" is answered on its transport
// with "fs_list_directory_response" or "fs_error". Listing runs off the main thread (a
// folder of a hundred thousand entries, or a stalled network mount, must not hold up
// terminals and other phones); each connection still gets its answers in request order,
// which matters because an answer does not name the directory it lists.
class FilesystemChannel : public QObject {
    Q_OBJECT

public:
    explicit FilesystemChannel(QString homeDirectory, QObject* parent = nullptr);

    void listDirectory(const FsListDirectory& request, const TransportPtr& transport);

    // Serves the filesystem channel from `router`; a connection it reports gone is forgotten.
    void registerRoutes(MessageRouter& router);

    // The connection is gone: drop its waiting requests and the answer of its running one.
    void forget(std::uint64_t connectionId) { m_jobs.forget(connectionId); }

private:
    const QString m_homeDirectory;
    ConnectionJobQueue m_jobs;
};

} // namespace tovan
