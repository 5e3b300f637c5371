#pragma once

#include "ConnectionJobQueue.h"
#include "GitManager.h"
#include "shared/GitMessages.h"
#include "shared/MessageTransport.h"

#include <QObject>

#include <cstdint>
#include <stop_token>

namespace tovan {

class MessageRouter;

// Serves the git channel: runs the GitManager operation a request names and answers on
// the transport it came from, failures in the reply's `error`. Requests that change the
// working copy (stage, restore, commit, pull, push, branch delete and checkout) are
// followed, when they succeed, by a fresh "git_status_response" for the same directory.
//
// git runs off the main thread, so a slow pull holds up neither the host nor other phones;
// each connection gets its replies in the order of its requests, a fresh status before the
// next request's reply. Lives on the main thread.
class GitChannel : public QObject {
    Q_OBJECT

public:
    explicit GitChannel(GitOptions options = {}, QObject* parent = nullptr);
    // Stops the git runs in progress (they fail) so that nothing waits on them.
    ~GitChannel() override;

    // Serves the git channel from `router`; a connection it reports gone is forgotten.
    void registerRoutes(MessageRouter& router);

    void handle(const GitStatusRequest& request, const TransportPtr& transport);
    void handle(const GitDiffRequest& request, const TransportPtr& transport);
    void handle(const GitStageRequest& request, const TransportPtr& transport);
    void handle(const GitRestoreRequest& request, const TransportPtr& transport);
    void handle(const GitCommitRequest& request, const TransportPtr& transport);
    void handle(const GitPullRequest& request, const TransportPtr& transport);
    void handle(const GitPushRequest& request, const TransportPtr& transport);
    void handle(const GitBranchListRequest& request, const TransportPtr& transport);
    void handle(const GitBranchCreateRequest& request, const TransportPtr& transport);
    void handle(const GitBranchDeleteRequest& request, const TransportPtr& transport);
    void handle(const GitBranchCheckoutRequest& request, const TransportPtr& transport);

    // The connection is gone: drop its waiting requests and the replies of its running one.
    void forget(std::uint64_t connectionId) { m_jobs.forget(connectionId); }

private:
    std::stop_source m_stop;
    const GitManager m_git;
    ConnectionJobQueue m_jobs;
};

} // namespace tovan
