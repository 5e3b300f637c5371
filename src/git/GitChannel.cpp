/*
 * Turns each git request into a job on the connection's queue and the job's outcome into encoded
 * reply envelopes. The handlers share one shape: a lambda copies the GitManager and the request,
 * runs one operation and returns the envelopes in sending order, the operation's own reply first
 * and a status after it. The helpers at the top build those envelopes and run inside the job,
 * since a status means another run of git. The copied managers carry the channel's stop token,
 * which is how the destructor reaches runs that are already under way.
 */
#include "GitChannel.h"

#include "shared/MessageEncoding.h"
#include "shared/MessageRouter.h"

#include <utility>
#include <vector>

namespace tovan {

namespace {

using Envelopes = std::vector<QByteArray>;

// A reply that cannot be encoded is dropped, as a transport that cannot deliver drops it.
template <class Record>
void append(Envelopes& out, std::string_view type, const Record& record)
{
    // A failed encoding leaves `out` as it was, so a status appended afterwards still goes out
    // alone.
    if (auto envelope = MessageEncoding::encodeWrapped(MessageChannel::git, type, record))
        out.push_back(std::move(*envelope));
}

// Blocks on a `git status` run, so it belongs inside a job. A status that fails still yields an
// envelope, with only `error` filled in, so the phone gets an answer either way.
void appendStatus(Envelopes& out, const GitManager& git, const QString& workingDirectory)
{
    GitStatusResponse response;
    if (auto status = git.status(workingDirectory)) {
        response.files = std::move(status->files);
        response.branch = std::move(status->branch);
        response.ahead = status->ahead;
        response.behind = status->behind;
    } else {
        response.error = status.error();
    }
    append(out, GitType::statusResponse, response);
}

// Gives the optional `error` field of a reply: empty on success, a copy of the text on failure.
// Paired with `outcome.ok()`, a reply never claims success and carries an error at once.
template <class T>
std::optional<QString> errorOf(const Result<T>& result)
{
    return result ? std::nullopt : std::optional<QString>(result.error());
}

// Reply `success` or the error, then, after a success, the fresh status.
Envelopes successThenStatus(const GitManager& git, const Result<>& outcome, std::string_view replyType,
                            const QString& workingDirectory, bool freshStatus)
{
    Envelopes out;
    // A stage that works gives two envelopes, { true, no error } and the status; one that fails
    // gives a single { false, "Not a git repository" } or the like.
    append(out, replyType, GitSuccessResponse { outcome.ok(), errorOf(outcome) });
    if (outcome && freshStatus)
        appendStatus(out, git, workingDirectory);
    return out;
}

// Pull and push: their output on success, then the fresh status.
template <class Outcome>
Envelopes outputThenStatus(const GitManager& git, const Outcome& outcome, std::string_view replyType,
                           const QString& workingDirectory)
{
    Envelopes out;
    // `outcome` is tested before `outcome->output` is read, as a failed result has no output. A
    // success that printed nothing still sends an empty string, which differs from the absent
    // output of a failure.
    append(out, replyType,
           GitOutputResponse { outcome.ok(), outcome ? std::optional<QString>(outcome->output) : std::nullopt,
                               errorOf(outcome) });
    if (outcome)
        appendStatus(out, git, workingDirectory);
    return out;
}

} // namespace

// The order of the members matters: m_stop is declared before m_git, so it exists when its token
// is taken here. Moving m_stop below m_git in the class would read it before its construction.
GitChannel::GitChannel(GitOptions options, QObject* parent)
    : QObject(parent)
    , m_git(std::move(options), m_stop.get_token())
    , m_jobs(this)
{
}

GitChannel::~GitChannel()
{
    // The destructor's body runs before the members are destroyed, so the stop is already
    // requested when m_jobs goes. Managers copied into jobs see it too, because their tokens share
    // one stop state, which lives on after m_stop itself.
    m_stop.request_stop();
}

void GitChannel::handle(const GitStatusRequest& request, const TransportPtr& transport)
{
    // The job owns copies of the manager and the request and does not capture `this`, so it
    // touches no member of the channel from another thread.
    m_jobs.enqueue(transport, [git = m_git, request] {
        Envelopes out;
        appendStatus(out, git, request.workingDirectory);
        return out;
    });
}

void GitChannel::handle(const GitDiffRequest& request, const TransportPtr& transport)
{
    m_jobs.enqueue(transport, [git = m_git, request] {
        // The reply repeats the requested path, so a failed diff still tells which file it was
        // for. After the branch below exactly one of `diff` and `error` is set.
        GitDiffResponse response { request.path, std::nullopt, std::nullopt };
        if (auto diff = git.diff(request.path, request.staged, request.workingDirectory))
            response.diff = std::move(*diff);
        else
            response.error = diff.error();
        Envelopes out;
        append(out, GitType::diffResponse, response);
        return out;
    });
}

void GitChannel::handle(const GitStageRequest& request, const TransportPtr& transport)
{
    m_jobs.enqueue(transport, [git = m_git, request] {
        // Any action other than `stage` unstages.
        const auto outcome = request.action == GitStageAction::stage
            ? git.stage(request.paths, request.workingDirectory)
            : git.unstage(request.paths, request.workingDirectory);
        return successThenStatus(git, outcome, GitType::stageResponse, request.workingDirectory, true);
    });
}

void GitChannel::handle(const GitRestoreRequest& request, const TransportPtr& transport)
{
    m_jobs.enqueue(transport, [git = m_git, request] {
        // Any kind other than `restore` deletes untracked files, so a kind added later needs its
        // own branch here.
        const auto outcome = request.kind == GitRestoreKind::restore
            ? git.restore(request.paths, request.workingDirectory)
            : git.removeUntracked(request.paths, request.workingDirectory);
        return successThenStatus(git, outcome, GitType::restoreResponse, request.workingDirectory, true);
    });
}

void GitChannel::handle(const GitCommitRequest& request, const TransportPtr& transport)
{
    m_jobs.enqueue(transport, [git = m_git, request] {
        const auto outcome = git.commit(request.message, request.workingDirectory);
        Envelopes out;
        // A commit can succeed without a hash, when none is found in git's output: the reply is
        // then ok with both `hash` and `error` absent.
        append(out, GitType::commitResponse,
               GitCommitResponse { outcome.ok(), outcome ? outcome->hash : std::nullopt, errorOf(outcome) });
        if (outcome)
            appendStatus(out, git, request.workingDirectory);
        return out;
    });
}

void GitChannel::handle(const GitPullRequest& request, const TransportPtr& transport)
{
    m_jobs.enqueue(transport, [git = m_git, request] {
        // The pull is an argument, so it has finished before the helper starts and the status read
        // there shows its result.
        return outputThenStatus(git, git.pull(request.workingDirectory), GitType::pullResponse,
                                request.workingDirectory);
    });
}

void GitChannel::handle(const GitPushRequest& request, const TransportPtr& transport)
{
    m_jobs.enqueue(transport, [git = m_git, request] {
        // A push changes no files, but it changes the status: a branch that was 2 commits ahead is
        // 0 ahead afterwards.
        return outputThenStatus(git, git.push(request.workingDirectory), GitType::pushResponse,
                                request.workingDirectory);
    });
}

void GitChannel::handle(const GitBranchListRequest& request, const TransportPtr& transport)
{
    m_jobs.enqueue(transport, [git = m_git, request] {
        GitBranchListResponse response;
        if (auto branches = git.branches(request.workingDirectory))
            response.branches = std::move(*branches);
        else
            response.error = branches.error();
        Envelopes out;
        append(out, GitType::branchListResponse, response);
        return out;
    });
}

void GitChannel::handle(const GitBranchCreateRequest& request, const TransportPtr& transport)
{
    m_jobs.enqueue(transport, [git = m_git, request] {
        // `false`: creating a branch switches nothing and changes no file, so a status would tell
        // the phone nothing new.
        return successThenStatus(git, git.createBranch(request.name, request.workingDirectory),
                                 GitType::branchCreateResponse, request.workingDirectory, false);
    });
}

void GitChannel::handle(const GitBranchDeleteRequest& request, const TransportPtr& transport)
{
    m_jobs.enqueue(transport, [git = m_git, request] {
        return successThenStatus(git, git.deleteBranch(request.name, request.workingDirectory),
                                 GitType::branchDeleteResponse, request.workingDirectory, true);
    });
}

void GitChannel::handle(const GitBranchCheckoutRequest& request, const TransportPtr& transport)
{
    m_jobs.enqueue(transport, [git = m_git, request] {
        // The status that follows carries the name of the new current branch.
        return successThenStatus(git, git.checkoutBranch(request.name, request.workingDirectory),
                                 GitType::branchCheckoutResponse, request.workingDirectory, true);
    });
}

// Every request names its working copy; git runs off the main thread and each
// connection's replies keep the order of its requests.
void GitChannel::registerRoutes(MessageRouter& router)
{
    auto& r = router;
    using C = MessageChannel;
    // One generic lambda serves all the routes: the record type picks the `handle` overload. It
    // captures `this`, so the channel has to live as long as the router can call it.
    const auto serve = [this](const auto& request, const TransportPtr& t) { handle(request, t); };

    // The record type alone decides which operation runs, so each must stand beside its own
    // message type: GitBranchCreateRequest registered for GitType::branchDelete would create the
    // branch it was asked to delete.
    r.on<GitStatusRequest>(C::git, GitType::status, serve);
    r.on<GitDiffRequest>(C::git, GitType::diff, serve);
    r.on<GitStageRequest>(C::git, GitType::stage, serve);
    r.on<GitRestoreRequest>(C::git, GitType::restore, serve);
    r.on<GitCommitRequest>(C::git, GitType::commit, serve);
    r.on<GitPullRequest>(C::git, GitType::pull, serve);
    r.on<GitPushRequest>(C::git, GitType::push, serve);
    r.on<GitBranchListRequest>(C::git, GitType::branchList, serve);
    r.on<GitBranchCreateRequest>(C::git, GitType::branchCreate, serve);
    r.on<GitBranchDeleteRequest>(C::git, GitType::branchDelete, serve);
    r.on<GitBranchCheckoutRequest>(C::git, GitType::branchCheckout, serve);
    r.onConnectionClosed([this](std::uint64_t connectionId) { forget(connectionId); });
}

} // namespace tovan
