/*
 * Answers directory listing requests from the message router by queueing each as a background job,
 * whose envelope, a listing or an error, the job queue sends back over the requesting transport.
 */
#include "FilesystemChannel.h"

#include "DirectoryListing.h"
#include "GitLogging.h"

#include "shared/MessageEncoding.h"
#include "shared/MessageRouter.h"

Q_LOGGING_CATEGORY(lcFilesystem, "Filesystem")

namespace tovan {

FilesystemChannel::FilesystemChannel(QString homeDirectory, QObject* parent)
    : QObject(parent)
    , m_homeDirectory(std::move(homeDirectory))
    , m_jobs(this)
{
}

void FilesystemChannel::listDirectory(const FsListDirectory& request, const TransportPtr& transport)
{
    // Home and path are copied into the job because it runs on a pool thread, possibly after the
    // request is gone, and must not touch this object.
    m_jobs.enqueue(transport, [home = m_homeDirectory, path = request.path]() -> std::vector<QByteArray> {
        using MessageEncoding::encodeWrapped;
        constexpr auto channel = MessageChannel::filesystem;
        std::optional<QByteArray> envelope;
        if (auto listing = ListedDirectory::read(path, home)) {
            envelope = encodeWrapped(channel, FilesystemType::listDirectoryResponse,
                                     ListedDirectoryResponse { std::move(*listing) });
        } else {
            qCDebug(lcFilesystem, "Listing refused or failed: %s", qUtf8Printable(listing.error()));
            envelope = encodeWrapped(channel, FilesystemType::error, FsError { listing.error() });
        }
        // With no envelopes the queue sends nothing but still starts the connection's next job.
        if (!envelope)
            return {};
        return { std::move(*envelope) };
    });
}

void FilesystemChannel::registerRoutes(MessageRouter& router)
{
    // Both handlers capture a bare this, so the channel must outlive the router's use of them.
    router.on<FsListDirectory>(
        MessageChannel::filesystem, FilesystemType::listDirectory,
        [this](const FsListDirectory& request, const TransportPtr& t) { listDirectory(request, t); });
    router.onConnectionClosed([this](std::uint64_t connectionId) { forget(connectionId); });
}

} // namespace tovan
