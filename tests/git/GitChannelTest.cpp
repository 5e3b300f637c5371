/*
 * Exercises the git and filesystem channels from end to end: a paired test phone sends requests to
 * a running server, which works on a real repository, and the replies are read from the phone's
 * inbox. Since the replies of a connection keep the order of its requests, a test can send a
 * branch list as a marker and take everything that arrived before it as the effect of the earlier
 * requests. That allows exact checks, including that no reply or no extra status was sent. Other
 * tests use a remote that does not answer, to see what a hanging pull may and may not hold up.
 */
#include "GitTestSupport.h"
#include "shared/ControlMessages.h"
#include "shared/FilesystemMessages.h"
#include "shared/GitMessages.h"
#include "support/ServerTest.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using namespace tovan;
using test::TestPhoneClient;
using test::TestRepository;

namespace {

// The length is passed along because a string view need not end in a null character.
QString typeName(std::string_view type)
{
    return QString::fromLatin1(type.data(), qsizetype(type.size()));
}

// A paired phone working on a real repository through the real server.
class GitChannelTest : public test::ServerTest {
protected:
    // Every test starts with a paired phone and one commit in which a.txt holds "a\n". The
    // server's home directory is the repository's parent folder, so the repository counts as a
    // path under home.
    void SetUp() override
    {
        ASSERT_TRUE(repo.isValid());
        PhoneServices::Options options;
        options.git = repo.options();
        options.homeDirectory = repo.home();
        startServer({}, {}, options);
        phone = pairedPhone();
        repo.write(u"a.txt"_s, "a\n");
        repo.commitAll(u"initial"_s);
    }

    // Sends on the git channel, from the fixture's phone unless another client is given.
    template <class Record>
    void send(std::string_view type, const Record& record, TestPhoneClient* to = nullptr)
    {
        (to ? to : phone.get())->send(MessageChannel::git, type, record);
    }

    // Everything the phone received before the answer to a branch list sent now: replies
    // of one connection keep the order of its requests, so that is all that the earlier
    // requests caused.
    std::vector<WrappedMessage> receivedBeforeMarker(TestPhoneClient& client)
    {
        // The marker must be a request whose reply type none of the earlier requests produces, or
        // the wait would end too soon.
        client.send(MessageChannel::git, GitType::branchList, GitBranchListRequest { repo.path() });
        EXPECT_TRUE(client.awaitMessage(GitType::branchListResponse, 20s));
        // Awaiting the marker has taken it out of the inbox, so what remains is exactly the
        // earlier messages. They are copied first because the loop below removes them.
        std::vector<WrappedMessage> earlier(client.inbox().begin(), client.inbox().end());
        // Takes each copied message out of the inbox, so the next call starts empty. They have all
        // arrived already, hence the zero timeout.
        for (const auto& message : earlier)
            client.awaitMessage(message.type.toStdString(), 0ms);
        return earlier;
    }

    static std::vector<QString> types(const std::vector<WrappedMessage>& messages)
    {
        std::vector<QString> result;
        for (const auto& message : messages)
            result.push_back(message.type);
        return result;
    }

    template <class Record>
    static Record decodeAs(const WrappedMessage& message)
    {
        // A payload that cannot be decoded fails the test but yields a default record, so the
        // caller's remaining checks still run without touching an empty result.
        auto record = MessageEncoding::decode<Record>(message.payload);
        EXPECT_TRUE(record) << message.type.toStdString();
        return record ? *record : Record {};
    }

    TestRepository repo;
    std::unique_ptr<TestPhoneClient> phone;
};

TEST_F(GitChannelTest, StatusAndParsedDiffOfARealRepository)
{
    // Changes the file without staging it, so the status must show it as modified and not staged.
    repo.write(u"a.txt"_s, "a\nb\n");
    send(GitType::status, GitStatusRequest { repo.path() });
    const auto message = phone->awaitMessage(GitType::statusResponse, 20s);
    ASSERT_TRUE(message);
    const auto status = decodeAs<GitStatusResponse>(*message);
    EXPECT_EQ(status.branch, u"main"_s);
    EXPECT_FALSE(status.error);
    EXPECT_EQ(status.files,
              (std::vector { GitFileStatus { u"a.txt"_s, std::nullopt, GitFileStatusKind::modified, false, std::nullopt,
                                             std::nullopt } }));
    // The phone reads snake case, and never sees counts the host does not fill.
    EXPECT_TRUE(message->payload.contains("\"is_staged\":false"));
    EXPECT_FALSE(message->payload.contains("insertions"));
    EXPECT_FALSE(message->payload.contains("deletions"));

    send(GitType::diff, GitDiffRequest { u"a.txt"_s, false, repo.path() });
    const auto diff = phone->awaitRecord<GitDiffResponse>(GitType::diffResponse, 20s);
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->path, u"a.txt"_s);
    ASSERT_TRUE(diff->diff) << diff->error.value_or(QString()).toStdString();
    ASSERT_EQ(diff->diff->hunks.size(), 1u);
    // The first line of the hunk is the unchanged "a", the second the added "b". An added line has
    // no number in the old file, only its number in the new one, here 2.
    EXPECT_EQ(diff->diff->hunks[0].lines[1],
              (GitDiffLine { GitDiffLineType::addition, u"b"_s, std::nullopt, std::int64_t(2) }));

    // A path without changes is not an error: the reply carries a diff that has no hunks.
    send(GitType::diff, GitDiffRequest { u"unchanged.txt"_s, true, repo.path() });
    const auto empty = phone->awaitRecord<GitDiffResponse>(GitType::diffResponse, 20s);
    ASSERT_TRUE(empty && empty->diff);
    EXPECT_TRUE(empty->diff->hunks.empty());
}

TEST_F(GitChannelTest, NotARepositoryStillAnswersWithEmptyFiles)
{
    // The parent folder of the repository is not a repository itself. The phone still gets a
    // status reply, with the reason in its error field and no branch.
    send(GitType::status, GitStatusRequest { repo.home() });
    const auto status = phone->awaitRecord<GitStatusResponse>(GitType::statusResponse, 20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->files.empty());
    EXPECT_FALSE(status->branch);
    EXPECT_EQ(status->error, u"Not a git repository"_s);
}

// Each request answered once; those that change the working copy, when they succeed, by
// exactly one fresh status after their reply.
TEST_F(GitChannelTest, ChangesAreFollowedByOneFreshStatus)
{
    const QString dir = repo.path();
    const auto status = typeName(GitType::statusResponse);
    // Reduces a status to path and staged flag, which is all the steps compare.
    const auto fileKinds = [](const WrappedMessage& message) {
        std::vector<std::pair<QString, bool>> files;
        for (const auto& file : decodeAs<GitStatusResponse>(message).files)
            files.emplace_back(file.path, file.isStaged);
        return files;
    };
    // Returns a checker for the first message of a step, which must be the direct reply. It also
    // ties the two fields together: an error is present exactly when success is false. The inner
    // function copies the flag because it is called long after this one has returned.
    const auto succeeded = [](bool expected) {
        return [expected](const std::vector<WrappedMessage>& messages) {
            const auto reply = decodeAs<GitSuccessResponse>(messages.front());
            EXPECT_EQ(reply.success, expected) << reply.error.value_or(QString()).toStdString();
            EXPECT_EQ(reply.error.has_value(), !expected);
        };
    };
    using Messages = std::vector<WrappedMessage>;
    using Pairs = std::vector<std::pair<QString, bool>>;
    // One request with its expected effects. The preparation and the check may be left empty, and
    // the loop tests for that before calling them.
    struct Step {
        const char* name;
        std::function<void()> prepare;
        std::function<void()> request;
        std::vector<QString> expectedTypes;
        std::function<void(const Messages&)> check;
    };
    // The steps share one repository and run in this order, each starting from what the one before
    // left. Unstaging needs the file staged just before, for example, and deleting the unmerged
    // branch needs the commit made on it. Moving, dropping or inserting a step can change the
    // outcome of later ones.
    const std::vector<Step> steps = {
        { "stage",
          [&] { repo.write(u"a.txt"_s, "changed\n"); },
          [&] {
              send(GitType::stage, GitStageRequest { { u"a.txt"_s }, GitStageAction::stage, dir });
          },
          { typeName(GitType::stageResponse), status },
          [&](const Messages& m) {
              succeeded(true)(m);
              EXPECT_EQ(fileKinds(m[1]), (Pairs { { u"a.txt"_s, true } }));
          } },
        { "unstage",
          {},
          [&] {
              send(GitType::stage, GitStageRequest { { u"a.txt"_s }, GitStageAction::unstage, dir });
          },
          { typeName(GitType::stageResponse), status },
          [&](const Messages& m) {
              EXPECT_EQ(fileKinds(m[1]), (Pairs { { u"a.txt"_s, false } }));
          } },
        { "stage nothing",
          {},
          [&] {
              // An empty path list is a valid request: it succeeds and is followed by a status
              // like any other.
              send(GitType::stage, GitStageRequest { {}, GitStageAction::stage, dir });
          },
          { typeName(GitType::stageResponse), status },
          succeeded(true) },
        { "restore",
          [&] {
              // The file is staged again, so restoring has to undo both the index and the working
              // copy. Afterwards the status is empty and the content is back from "changed\n" to
              // the committed "a\n".
              repo.git({ u"add"_s, u"a.txt"_s });
          },
          [&] {
              send(GitType::restore, GitRestoreRequest { { u"a.txt"_s }, GitRestoreKind::restore, dir });
          },
          { typeName(GitType::restoreResponse), status },
          [&](const Messages& m) {
              EXPECT_TRUE(fileKinds(m[1]).empty());
              EXPECT_EQ(repo.read(u"a.txt"_s), "a\n");
          } },
        { "remove untracked",
          [&] { repo.write(u"scratch.txt"_s, "x\n"); },
          [&] {
              send(GitType::restore, GitRestoreRequest { { u"scratch.txt"_s }, GitRestoreKind::removeUntracked, dir });
          },
          { typeName(GitType::restoreResponse), status },
          [&](const Messages& m) {
              EXPECT_TRUE(fileKinds(m[1]).empty());
              EXPECT_FALSE(repo.exists(u"scratch.txt"_s));
          } },
        { "create branch",
          {},
          [&] {
              // Creating the branch leaves the working copy as it is, so the reply comes alone.
              // Switching to it is the next step's work.
              send(GitType::branchCreate, GitBranchCreateRequest { { u"feature"_s, dir } });
          },
          { typeName(GitType::branchCreateResponse) },
          succeeded(true) },
        { "checkout",
          {},
          [&] {
              send(GitType::branchCheckout, GitBranchCheckoutRequest { { u"feature"_s, dir } });
          },
          { typeName(GitType::branchCheckoutResponse), status },
          [&](const Messages& m) { EXPECT_EQ(decodeAs<GitStatusResponse>(m[1]).branch, u"feature"_s); } },
        { "commit",
          [&] {
              // The file is committed while "feature" is checked out, which gives that branch a
              // commit that "main" lacks. The later attempt to delete it relies on this.
              repo.write(u"b.txt"_s, "b\n");
              repo.git({ u"add"_s, u"b.txt"_s });
          },
          [&] {
              send(GitType::commit, GitCommitRequest { u"Add b"_s, dir });
          },
          { typeName(GitType::commitResponse), status },
          [&](const Messages& m) {
              const auto reply = decodeAs<GitCommitResponse>(m[0]);
              EXPECT_TRUE(reply.success);
              // The reply holds the abbreviated hash, the same that git prints with --short,
              // without the line break.
              EXPECT_EQ(reply.commitHash, repo.git({ u"rev-parse"_s, u"--short"_s, u"HEAD"_s }).trimmed());
              EXPECT_TRUE(fileKinds(m[1]).empty());
          } },
        { "commit with nothing staged",
          {},
          [&] {
              // The step before left nothing to commit, so git refuses. As nothing changed, no
              // status follows.
              send(GitType::commit, GitCommitRequest { u"Empty"_s, dir });
          },
          { typeName(GitType::commitResponse) },
          [&](const Messages& m) {
              const auto reply = decodeAs<GitCommitResponse>(m[0]);
              EXPECT_FALSE(reply.success);
              EXPECT_FALSE(reply.commitHash);
          } },
        { "checkout main",
          {},
          [&] {
              // Leaves "feature", because git does not delete the branch that is checked out, and
              // the next step is to fail for another reason.
              send(GitType::branchCheckout, GitBranchCheckoutRequest { { u"main"_s, dir } });
          },
          { typeName(GitType::branchCheckoutResponse), status },
          succeeded(true) },
        { "delete unmerged branch",
          {},
          [&] {
              // "feature" still has its own commit, so a plain delete is refused by git, and the
              // failure brings no status.
              send(GitType::branchDelete, GitBranchDeleteRequest { { u"feature"_s, dir } });
          },
          { typeName(GitType::branchDeleteResponse) },
          succeeded(false) },
        { "delete refused before git",
          {},
          [&] {
              // A branch name with a leading dash would reach git as an option, and -D is the one
              // that deletes without the merge check. The request has to fail, and "feature" must
              // still be there.
              send(GitType::branchDelete, GitBranchDeleteRequest { { u"-D"_s, dir } });
          },
          { typeName(GitType::branchDeleteResponse) },
          [&](const Messages& m) {
              succeeded(false)(m);
              EXPECT_TRUE(repo.git({ u"branch"_s }).contains(u"feature"_s));
          } },
        { "delete merged branch",
          [&] {
              // The new branch points at the commit that is checked out, so it counts as merged
              // and a plain delete succeeds.
              repo.git({ u"branch"_s, u"spare"_s });
          },
          [&] {
              send(GitType::branchDelete, GitBranchDeleteRequest { { u"spare"_s, dir } });
          },
          { typeName(GitType::branchDeleteResponse), status },
          succeeded(true) },
        { "push without a remote",
          {},
          [&] { send(GitType::push, GitPushRequest { dir }); },
          { typeName(GitType::pushResponse) },
          [&](const Messages& m) {
              // With no remote the push fails: the output stays unset and the reason is in the
              // error, which must not be empty.
              const auto reply = decodeAs<GitPushResponse>(m[0]);
              EXPECT_FALSE(reply.success);
              EXPECT_FALSE(reply.output);
              EXPECT_TRUE(reply.error && !reply.error->isEmpty());
          } },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.prepare)
            step.prepare();
        step.request();
        const auto messages = receivedBeforeMarker(*phone);
        // An assertion and not an expectation, because the checks index the second message and
        // would read past the end if it were absent.
        ASSERT_EQ(types(messages), step.expectedTypes);
        if (step.check)
            step.check(messages);
    }
}

TEST_F(GitChannelTest, PushAndPullAnswerWithGitsOutputThenStatus)
{
    repo.addOrigin();
    for (const auto& [request, reply] :
         { std::pair { GitType::push, GitType::pushResponse }, std::pair { GitType::pull, GitType::pullResponse } }) {
        SCOPED_TRACE(request);
        if (request == GitType::push)
            send(request, GitPushRequest { repo.path() });
        else
            send(request, GitPullRequest { repo.path() });
        const auto messages = receivedBeforeMarker(*phone);
        ASSERT_EQ(types(messages), (std::vector { typeName(reply), typeName(GitType::statusResponse) }));
        // Both replies are read as the same record, since push and pull share the fields checked
        // here.
        const auto answer = decodeAs<GitOutputResponse>(messages[0]);
        EXPECT_TRUE(answer.success) << answer.error.value_or(QString()).toStdString();
        EXPECT_TRUE(answer.output);
        // Zero, as opposed to no value, shows that the branch has an upstream to be compared with
        // and no commits left to push.
        EXPECT_EQ(decodeAs<GitStatusResponse>(messages[1]).ahead, 0);
    }
}

TEST_F(GitChannelTest, UnknownTypesAndUnreadablePayloadsGetNoReply)
{
    // The first message has an unknown type and a readable payload. The next two have known types
    // but carry the record of a different request.
    phone->send(MessageChannel::git, "git_rebase", GitStatusRequest { repo.path() });
    phone->send(MessageChannel::git, GitType::status, FsListDirectory { repo.path() });
    phone->send(MessageChannel::git, GitType::stage,
                GitRestoreRequest { { u"a.txt"_s }, GitRestoreKind::restore, repo.path() });
    // The marker inside this call is still answered, so the bad messages neither produced a reply
    // nor blocked the requests after them.
    EXPECT_TRUE(receivedBeforeMarker(*phone).empty());
    EXPECT_TRUE(phone->isConnected());
}

// A pull that hangs on the network delays only the phone that asked for it, and only its
// later git requests.
TEST_F(GitChannelTest, SlowGitOnOnePhoneHoldsUpNoOtherPhone)
{
    test::StubbornHttpRemote remote(test::StubbornHttpRemote::Behaviour::silent);
    repo.git({ u"remote"_s, u"add"_s, u"origin"_s, remote.url() });
    // These two settings give "main" an upstream without contacting the remote, so that a plain
    // pull knows where to go.
    repo.git({ u"config"_s, u"branch.main.remote"_s, u"origin"_s });
    repo.git({ u"config"_s, u"branch.main.merge"_s, u"refs/heads/main"_s });

    send(GitType::pull, GitPullRequest { repo.path() });
    // Queued behind the pull on the same connection, so it must stay unanswered until the pull has
    // ended.
    send(GitType::status, GitStatusRequest { repo.path() });
    // Once the remote has seen a request, git is really waiting on the network. Without this the
    // checks below could run before the pull has begun.
    ASSERT_TRUE(QTest::qWaitFor([&] { return remote.requestCount() > 0; }, 20000));

    auto other = pairedPhone(kPairedPhone);
    send(GitType::status, GitStatusRequest { repo.path() }, other.get());
    EXPECT_TRUE(other->awaitRecord<GitStatusResponse>(GitType::statusResponse, 20s));
    // A ping on the control channel of the very phone whose git request hangs must still be
    // answered.
    phone->send(MessageChannel::control, ControlType::appPing, AppPing { 7 });
    EXPECT_TRUE(phone->awaitRecord<AppPong>(ControlType::appPong));
    // The pong has been taken out by the wait above, so an empty inbox means that the queued
    // status has not overtaken the pull.
    EXPECT_TRUE(phone->inbox().empty());

    // Lets the remote finish its request, upon which the pull fails and the queued status can run.
    remote.release();
    // The failed pull first, without a status of its own, then the status asked for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return phone->inbox().size() == 2; }, 30000));
    EXPECT_EQ(types({ phone->inbox().begin(), phone->inbox().end() }),
              (std::vector { typeName(GitType::pullResponse), typeName(GitType::statusResponse) }));
    const auto pull = phone->awaitRecord<GitPullResponse>(GitType::pullResponse, 0ms);
    ASSERT_TRUE(pull);
    EXPECT_FALSE(pull->success);
}

TEST_F(GitChannelTest, ShutdownDoesNotWaitForAHangingPull)
{
    test::StubbornHttpRemote remote(test::StubbornHttpRemote::Behaviour::silent);
    repo.git({ u"remote"_s, u"add"_s, u"origin"_s, remote.url() });
    repo.git({ u"config"_s, u"branch.main.remote"_s, u"origin"_s });
    repo.git({ u"config"_s, u"branch.main.merge"_s, u"refs/heads/main"_s });
    send(GitType::pull, GitPullRequest { repo.path() });
    send(GitType::status, GitStatusRequest { repo.path() });
    ASSERT_TRUE(QTest::qWaitFor([&] { return remote.requestCount() > 0; }, 20000));
    // The remote is not released here, so the server can only go away if it gives up the running
    // pull and the status queued behind it.
    server.reset();
    EXPECT_TRUE(phone->waitForDisconnected());
}

TEST_F(GitChannelTest, DirectoryListingUnderHome)
{
    const auto list = [&](const QString& path) {
        phone->send(MessageChannel::filesystem, FilesystemType::listDirectory, FsListDirectory { path });
    };
    list(u"~"_s);
    const auto listing = phone->awaitRecord<FsListDirectoryResponse>(FilesystemType::listDirectoryResponse, 20s);
    ASSERT_TRUE(listing);
    // The fixture's home holds just the repository folder, so the listing has this single entry
    // with its full path.
    EXPECT_EQ(listing->entries, (std::vector<FsEntry> { { u"repo"_s, repo.path(), true } }));

    list(u"~/.."_s);
    const auto refused = phone->awaitRecord<FsError>(FilesystemType::error, 20s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, u"Access denied: path must be under home directory"_s);

    // Answers keep the order of the requests: they do not say which folder they list.
    phone->send(MessageChannel::filesystem, "fs_read_file", FsListDirectory { u"~"_s });
    // A file is not a folder, so this one is answered with an error and the next with a listing.
    // The request before it has an unknown type and gets no answer, which leaves two messages for
    // three requests.
    list(u"~/repo/a.txt"_s);
    list(u"~/repo"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return phone->inbox().size() == 2; }, 20000));
    EXPECT_EQ(types({ phone->inbox().begin(), phone->inbox().end() }),
              (std::vector { typeName(FilesystemType::error), typeName(FilesystemType::listDirectoryResponse) }));
    // The message shows which request the error belongs to: it is the answer for a.txt and not one
    // for the unknown type.
    EXPECT_EQ(phone->awaitRecord<FsError>(FilesystemType::error, 0ms)->message, u"Not a directory"_s);
}

} // namespace
