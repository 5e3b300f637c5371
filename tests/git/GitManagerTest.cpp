/*
 * Exercises GitManager from outside: status, staging, commits, branches and remotes run on a
 * scratch repository, and the outcome is checked against files on disk or against git's own
 * answers. The fixture holds the repository and a manager with its options; tests that need git to
 * misbehave build a second manager that runs a shell script or another program in its place.
 * Operations give back a value or an error text, so tests check for success before they read the
 * value. Runs that might hang go to another thread and are waited for with a time limit. Changes
 * to the process's own signals are undone before the results are checked.
 */
#include "git/GitManager.h"
#include "GitTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

using namespace Qt::StringLiterals;
using namespace tovan;
using test::TestRepository;

namespace {

using Kind = GitFileStatusKind;

class GitManagerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so git is not started in a
    // repository that could not be set up.
    void SetUp() override { ASSERT_TRUE(repo.isValid()); }

    // Keeps the order of `files` and gives an empty vector for an unknown path. One path can have
    // two records, one staged and one not, and their order is part of what the tests check.
    std::vector<GitFileStatus> recordsFor(const std::vector<GitFileStatus>& files, const QString& path)
    {
        std::vector<GitFileStatus> matching;
        for (const auto& file : files)
            if (file.path == path)
                matching.push_back(file);
        return matching;
    }

    // A GitManager whose "git" is a shell script with `body`.
    GitOptions wrapped(const QByteArray& body)
    {
        // The counter gives each script its own name, so one test can have several. They lie in
        // the home directory, above the repository, and so do not turn up as untracked files in
        // its status.
        const QString script = repo.home() + u"/git-wrapper-%1"_s.arg(++m_wrappers);
        QFile file(script);
        // Not ASSERT_TRUE, which works only in functions that return void.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        // Writes out what is still buffered and gives up write access: Linux refuses to execute a
        // file that is open for writing.
        file.close();
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        GitOptions options = repo.options();
        options.executable = script;
        return options;
    }

    TestRepository repo;
    GitManager git { repo.options() };

private:
    int m_wrappers = 0;
};

// The last two fields stay empty, so a comparison with this record also demands that status() left
// them empty.
GitFileStatus record(const QString& path, Kind kind, bool staged, std::optional<QString> oldPath = std::nullopt)
{
    return GitFileStatus { path, std::move(oldPath), kind, staged, std::nullopt, std::nullopt };
}

TEST_F(GitManagerTest, StatusReportsEveryKindOfChange)
{
    repo.write(u"modified.txt"_s, "one\n");
    repo.write(u"both.txt"_s, "one\n");
    repo.write(u"deleted.txt"_s, "one\n");
    repo.write(u"removed.txt"_s, "one\n");
    repo.write(u"old name.txt"_s, "rename me\nplease\n");
    // Twenty lines, so that the file still counts as the same after one more is added, and a copy
    // of it has enough content to be recognised.
    repo.write(u"source.txt"_s, QByteArray("line\n").repeated(20));
    repo.write(u"type.txt"_s, "a file for now\n");
    repo.write(u"café.txt"_s, "un\n");
    repo.commitAll(u"initial"_s);
    // Without this setting git looks for renames only and would report copy.txt as added.
    repo.git({ u"config"_s, u"status.renames"_s, u"copies"_s });

    repo.write(u"modified.txt"_s, "two\n");
    // The index gets "two" and the working tree then "three", so the file differs from the commit
    // and from the index and yields two records.
    repo.write(u"both.txt"_s, "two\n");
    repo.git({ u"add"_s, u"both.txt"_s });
    repo.write(u"both.txt"_s, "three\n");
    repo.write(u"added.txt"_s, "new\n");
    repo.git({ u"add"_s, u"added.txt"_s });
    // Deleted behind git's back, so the index still has the file and the deletion is unstaged.
    // `git rm` below also removes it from the index, which stages the deletion.
    QFile::remove(repo.filePath(u"deleted.txt"_s));
    repo.git({ u"rm"_s, u"-q"_s, u"removed.txt"_s });
    repo.git({ u"mv"_s, u"old name.txt"_s, u"new name.txt"_s });
    // A copy is found when its source changes in the same commit.
    QFile::copy(repo.filePath(u"source.txt"_s), repo.filePath(u"copy.txt"_s));
    // Changed only after the copy was made, so copy.txt equals the committed source.txt line for
    // line.
    repo.write(u"source.txt"_s, QByteArray("line\n").repeated(21));
    repo.git({ u"add"_s, u"copy.txt"_s, u"source.txt"_s });
    // A symbolic link takes the place of a regular file under the same name, which git reports as
    // a change of type and not of content.
    QFile::remove(repo.filePath(u"type.txt"_s));
    QFile::link(u"modified.txt"_s, repo.filePath(u"type.txt"_s));
    repo.write(u"café.txt"_s, "deux\n");
    // By default git would sum this up as the folder "fresh/".
    repo.write(u"fresh/inner/untracked.txt"_s, "?\n");

    const auto status = git.status(repo.path());
    ASSERT_TRUE(status) << status.error().toStdString();
    EXPECT_EQ(status->branch, u"main"_s);
    // Without an upstream there is nothing to count against: the numbers are absent, which is not
    // the same as 0.
    EXPECT_FALSE(status->ahead);
    EXPECT_FALSE(status->behind);

    struct Case {
        QString path;
        std::vector<GitFileStatus> expected;
    };
    const Case cases[] = {
        { u"modified.txt"_s, { record(u"modified.txt"_s, Kind::modified, false) } },
        // Staged side first.
        { u"both.txt"_s,
          { record(u"both.txt"_s, Kind::modified, true), record(u"both.txt"_s, Kind::modified, false) } },
        { u"added.txt"_s, { record(u"added.txt"_s, Kind::added, true) } },
        { u"deleted.txt"_s, { record(u"deleted.txt"_s, Kind::deleted, false) } },
        { u"removed.txt"_s, { record(u"removed.txt"_s, Kind::deleted, true) } },
        { u"new name.txt"_s, { record(u"new name.txt"_s, Kind::renamed, true, u"old name.txt"_s) } },
        { u"copy.txt"_s, { record(u"copy.txt"_s, Kind::copied, true, u"source.txt"_s) } },
        { u"type.txt"_s, { record(u"type.txt"_s, Kind::typeChanged, false) } },
        // git quotes names outside ASCII; the phone gets the name itself.
        { u"café.txt"_s, { record(u"café.txt"_s, Kind::modified, false) } },
        // Under its own path, not its untracked folder's.
        { u"fresh/inner/untracked.txt"_s, { record(u"fresh/inner/untracked.txt"_s, Kind::untracked, false) } },
    };
    std::size_t expectedCount = 1; // source.txt, staged
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(recordsFor(status->files, c.path), c.expected);
        expectedCount += c.expected.size();
    }
    // The ten paths above bring eleven records, as both.txt has two, and source.txt makes twelve.
    // The total catches records for paths the table does not name, such as a separate deletion of
    // "old name.txt".
    EXPECT_EQ(status->files.size(), expectedCount);
}

TEST_F(GitManagerTest, AheadAndBehindOnlyWithAnUpstream)
{
    repo.write(u"a.txt"_s, "a\n");
    repo.commitAll(u"initial"_s);
    auto status = git.status(repo.path());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->ahead);
    EXPECT_FALSE(status->behind);

    const QString origin = repo.addOrigin();
    status = git.status(repo.path());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->files.empty());
    // An empty optional does not equal 0, so this also shows that the counts are present now.
    EXPECT_EQ(status->ahead, 0);
    EXPECT_EQ(status->behind, 0);

    // One commit here, two on the remote from another clone.
    repo.write(u"a.txt"_s, "local\n");
    repo.commitAll(u"local"_s);
    const QString other = QFileInfo(origin).absolutePath() + u"/other"_s;
    repo.gitIn(QFileInfo(origin).absolutePath(), { u"clone"_s, u"-q"_s, origin, other });
    for (const char* name : { "b.txt", "c.txt" }) {
        // One commit for each pass, on files the local commit does not touch.
        QFile file(other + u'/' + QString::fromLatin1(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("remote\n");
        file.close();
        repo.gitIn(other, { u"add"_s, u"-A"_s });
        repo.gitIn(other, { u"commit"_s, u"-q"_s, u"-m"_s, QString::fromLatin1(name) });
    }
    repo.gitIn(other, { u"push"_s, u"-q"_s });
    // status compares with the remote-tracking branch as last fetched; without the fetch it could
    // not know of the two commits.
    repo.git({ u"fetch"_s, u"-q"_s });

    status = git.status(repo.path());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->ahead, 1);
    EXPECT_EQ(status->behind, 2);
}

TEST_F(GitManagerTest, EveryOperationOutsideARepositoryFails)
{
    const QString outside = repo.home(); // the repository lies below, not above
    // Each operation has its own result type. Reducing them to the error text lets one table and
    // one loop cover them.
    const std::vector<std::pair<const char*, std::function<QString()>>> operations = {
        { "status", [&] { return git.status(outside).error(); } },
        { "diff", [&] { return git.diff(u"x"_s, false, outside).error(); } },
        { "stage", [&] { return git.stage({ u"x"_s }, outside).error(); } },
        { "unstage", [&] { return git.unstage({ u"x"_s }, outside).error(); } },
        { "restore", [&] { return git.restore({ u"x"_s }, outside).error(); } },
        { "removeUntracked", [&] { return git.removeUntracked({ u"x"_s }, outside).error(); } },
        { "commit", [&] { return git.commit(u"m"_s, outside).error(); } },
        { "pull", [&] { return git.pull(outside).error(); } },
        { "push", [&] { return git.push(outside).error(); } },
        { "branches", [&] { return git.branches(outside).error(); } },
        { "createBranch", [&] { return git.createBranch(u"b"_s, outside).error(); } },
        { "deleteBranch", [&] { return git.deleteBranch(u"b"_s, outside).error(); } },
        { "checkoutBranch", [&] { return git.checkoutBranch(u"b"_s, outside).error(); } },
    };
    for (const auto& [name, run] : operations) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(), u"Not a git repository"_s);
    }
}

TEST_F(GitManagerTest, StartFailuresAndEmptyPathLists)
{
    // No paths: git does not run, not even where it would fail.
    const QString nowhere = repo.home() + u"/missing"_s;
    EXPECT_TRUE(git.stage({}, nowhere));
    EXPECT_TRUE(git.unstage({}, nowhere));
    EXPECT_TRUE(git.restore({}, nowhere));
    EXPECT_TRUE(git.removeUntracked({}, nowhere));

    const auto missingDirectory = git.status(nowhere);
    ASSERT_FALSE(missingDirectory);
    // The reason must be the system's own, not a general message that git failed.
    EXPECT_TRUE(missingDirectory.error().contains(u"No such file or directory"_s))
        << missingDirectory.error().toStdString();

    GitManager absent(GitOptions { repo.home() + u"/no-git"_s, test::gitTestEnvironment(repo.home()), {} });
    const auto missingGit = absent.status(repo.path());
    ASSERT_FALSE(missingGit);
    EXPECT_FALSE(missingGit.error().isEmpty());
}

TEST_F(GitManagerTest, WorkingDirectoryMayStartWithTilde)
{
    repo.write(u"a.txt"_s, "a\n");
    const auto status = git.status(u"~/repo"_s);
    ASSERT_TRUE(status) << status.error().toStdString();
    // The record shows that "~" led to this repository, not just to some directory in which git
    // could run.
    EXPECT_EQ(recordsFor(status->files, u"a.txt"_s).size(), 1u);
}

TEST_F(GitManagerTest, PathsAreLiteralNotPatterns)
{
    repo.write(u"kept.txt"_s, "kept\n");
    repo.write(u"[kt]ept.txt"_s, "tracked\n");
    repo.commitAll(u"initial"_s);
    repo.write(u"kept.txt"_s, "changed\n");
    repo.write(u"[kt]ept.txt"_s, "changed too\n");
    repo.write(u"[ab].txt"_s, "untracked\n");
    repo.write(u"a.txt"_s, "untracked, and not asked for\n");

    // As patterns, "[ab].txt" would also delete a.txt and "[kt]ept.txt" also discard
    // kept.txt's change.
    ASSERT_TRUE(git.removeUntracked({ u"[ab].txt"_s }, repo.path()));
    EXPECT_FALSE(repo.exists(u"[ab].txt"_s));
    EXPECT_TRUE(repo.exists(u"a.txt"_s));

    // Goes back to the version in the index, which here is the committed one.
    ASSERT_TRUE(git.restore({ u"[kt]ept.txt"_s }, repo.path()));
    EXPECT_EQ(repo.read(u"[kt]ept.txt"_s), "tracked\n");
    EXPECT_EQ(repo.read(u"kept.txt"_s), "changed\n");

    // Staging and unstaging move the same change between the two sides: the record differs only in
    // its staged flag.
    ASSERT_TRUE(git.stage({ u"kept.txt"_s }, repo.path()));
    auto status = git.status(repo.path());
    ASSERT_TRUE(status);
    EXPECT_EQ(recordsFor(status->files, u"kept.txt"_s), std::vector { record(u"kept.txt"_s, Kind::modified, true) });
    ASSERT_TRUE(git.unstage({ u"kept.txt"_s }, repo.path()));
    status = git.status(repo.path());
    ASSERT_TRUE(status);
    EXPECT_EQ(recordsFor(status->files, u"kept.txt"_s), std::vector { record(u"kept.txt"_s, Kind::modified, false) });
}

TEST_F(GitManagerTest, CommitReportsTheHashOfRootAndDetachedCommits)
{
    repo.write(u"a.txt"_s, "a\n");
    repo.git({ u"add"_s, u"a.txt"_s });
    // The first commit's summary reads "[main (root-commit) <hash>]".
    auto commit = git.commit(u"first"_s, repo.path());
    ASSERT_TRUE(commit) << commit.error().toStdString();
    // git itself is asked for the abbreviated hash, whose length is its own choice. trimmed()
    // drops the line end.
    EXPECT_EQ(commit->hash, repo.git({ u"rev-parse"_s, u"--short"_s, u"HEAD"_s }).trimmed());

    // On a detached HEAD the summary reads "[detached HEAD <hash>]", so the words before the hash
    // differ from those on a branch.
    repo.git({ u"checkout"_s, u"-q"_s, u"--detach"_s });
    repo.write(u"a.txt"_s, "b\n");
    repo.git({ u"add"_s, u"a.txt"_s });
    commit = git.commit(u"detached"_s, repo.path());
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->hash, repo.git({ u"rev-parse"_s, u"--short"_s, u"HEAD"_s }).trimmed());

    // git tells why on its standard output only.
    const auto nothing = git.commit(u"nothing to commit"_s, repo.path());
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().contains(u"nothing to commit"_s)) << nothing.error().toStdString();
}

// git killed halfway through a commit (out of memory, a user's kill): the commit fails with
// the reason, what was staged stays staged, and the next commit goes through.
TEST_F(GitManagerTest, GitKilledMidCommitFailsAndLosesNothing)
{
    repo.write(u"a.txt"_s, "a\n");
    repo.commitAll(u"initial"_s);
    repo.write(u"b.txt"_s, "b\n");
    repo.git({ u"add"_s, u"b.txt"_s });
    // The hook runs with the commit under way; it kills git there.
    const QString hook = repo.filePath(u".git/hooks/pre-commit"_s);
    {
        // The scope closes the file before git has to execute it.
        QFile file(hook);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // $PPID is the process that started the hook, git itself. The sleep keeps the hook from
        // returning before git is gone.
        file.write("#!/bin/sh\nkill -KILL $PPID\nsleep 5\n");
    }
    // git skips a hook that is not executable, and the commit would then succeed.
    QFile::setPermissions(hook, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const auto killed = git.commit(u"half"_s, repo.path());
    ASSERT_FALSE(killed);
    // 9 is SIGKILL. The text names the subcommand, so the reader knows which step was cut short.
    EXPECT_EQ(killed.error(), u"git commit was stopped by signal 9"_s);

    const auto status = git.status(repo.path());
    ASSERT_TRUE(status) << status.error().toStdString();
    const auto b = recordsFor(status->files, u"b.txt"_s);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(b.front().isStaged);

    // Left in place, the hook would kill the next commit as well.
    QFile::remove(hook);
    const auto committed = git.commit(u"again"_s, repo.path());
    ASSERT_TRUE(committed) << committed.error().toStdString();
    // Read from the commit and not from disk, where b.txt was there all along.
    EXPECT_EQ(repo.git({ u"show"_s, u"HEAD:b.txt"_s }), u"b\n"_s);
}

// Output a killed git had already written is no answer, and never an error text either.
TEST_F(GitManagerTest, OutputOfAKilledGitIsNotUsed)
{
    repo.write(u"a.txt"_s, "a\n");
    // The real git runs to its end with the arguments passed on unchanged, then the shell kills
    // itself. The output is therefore complete and well formed, and only the way the process ended
    // tells that it must not be used.
    const GitManager killedAfterwards(wrapped("'" + test::gitExecutable().toUtf8() + "' \"$@\"\nkill -KILL $$\n"));

    const auto status = killedAfterwards.status(repo.path());
    ASSERT_FALSE(status);
    // The message says "git status" although the executable has another name.
    EXPECT_EQ(status.error(), u"git status was stopped by signal 9"_s);
}

// A helper that git leaves running with its output still open (a credential cache, a
// maintenance job) does not keep the run waiting, and git's own output is the answer.
TEST_F(GitManagerTest, TheRunEndsWithGitNotWithWhatItLeavesBehind)
{
    // The background sleep inherits the script's standard output and holds it open for 30 seconds
    // after the script has ended. A run that read until the end of the output would exceed the
    // limit of 10 seconds below.
    const GitManager leavesHelper(
        wrapped("echo clean\nsleep 30 &\necho \"$!\" > '" + QFile::encodeName(repo.home()) + "/helper.pid'\n"));
    auto run = QtConcurrent::run([&] { return leavesHelper.run({ u"status"_s }, repo.path()); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.isFinished(); }, 10000));
    EXPECT_EQ(run.result().value(), u"clean\n"_s);
    QFile pidFile(repo.home() + u"/helper.pid"_s);
    // The check matters for the kill that follows: with nothing to read, toInt() would give 0, and
    // kill() with 0 signals the test's own process group.
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    ::kill(pidFile.readAll().trimmed().toInt(), SIGKILL);
}

// git and the helpers it leaves running (a credential cache lives for hours) hold nothing
// the host has open, close-on-exec or not: no phone's socket, no terminal, no store.
TEST_F(GitManagerTest, GitGetsNoDescriptorOfTheHost)
{
    // Opened without O_CLOEXEC on purpose: exec alone would hand it on, so it has to be closed by
    // the way git is started.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    // 0 to 2 are the standard streams, which the child has in its own right, so finding one of
    // them would prove nothing.
    ASSERT_GE(inheritable, 3);
    // The script's shell expands $$ to its own process id, so it looks among its own descriptors
    // and not the host's.
    const QByteArray held = "/proc/$$/fd/" + QByteArray::number(inheritable);
    const GitManager looksForIt(wrapped("if [ -e " + held + " ]; then echo held; else echo clean; fi\n"));
    const auto answer = looksForIt.run({ u"status"_s }, repo.path());
    ::close(inheritable);
    ASSERT_TRUE(answer) << answer.error().toStdString();
    EXPECT_EQ(*answer, u"clean\n"_s);
}

// Whatever the host blocks or ignores, git starts with none of it: a blocked SIGTERM would
// outlive exec and make git and its helpers unstoppable. `grep` stands in for git to show
// what it was started with.
TEST_F(GitManagerTest, GitStartsWithDefaultSignals)
{
    const auto startedAs = [&](const QString& program) {
        GitOptions options = repo.options();
        options.executable = program;
        return GitManager(options);
    };
    // `before` keeps the mask to put back later. The mask belongs to the calling thread, and a
    // child process inherits the one of the thread that starts it.
    sigset_t terminate;
    sigset_t before;
    ::sigemptyset(&terminate);
    ::sigaddset(&terminate, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &terminate, &before);
    // `struct` is needed here, because sigaction is also the name of a function.
    struct sigaction ignore { };
    struct sigaction hangUp { };
    // An ignored signal stays ignored across exec, whereas a handler is reset to the default. Only
    // the former can reach git.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &hangUp);

    // The process that opens /proc/self/status sees itself there, so grep prints its own masks.
    const auto signals = startedAs(u"grep"_s).run({ u"-E"_s, u"^Sig(Blk|Ign)"_s, u"/proc/self/status"_s }, repo.path());

    ::sigaction(SIGHUP, &hangUp, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(signals) << signals.error().toStdString();
    // The masks of signals 1 to 64, in hexadecimal.
    const auto mask = [&](const QString& name) {
        const auto line = signals->split(u'\n').filter(name + u":\t"_s).value(0);
        return line.section(u'\t', 1).toULongLong(nullptr, 16);
    };
    // mask() gives 0 for a line that is missing, which would pass for a clear mask, so both lines
    // must be there first.
    ASSERT_TRUE(signals->contains(u"SigBlk:\t"_s) && signals->contains(u"SigIgn:\t"_s)) << signals->toStdString();
    EXPECT_EQ(mask(u"SigBlk"_s), 0u) << signals->toStdString();
    // Except glibc's own two signals (32 and 33, below SIGRTMIN), which its posix_spawn
    // leaves ignored: nothing outside a process sends them, and the C library of the
    // program started sets them up itself when it needs them.
    constexpr quint64 kGlibcInternal = (1ull << 31) | (1ull << 32);
    EXPECT_EQ(mask(u"SigIgn"_s) & ~kGlibcInternal, 0u) << signals->toStdString();
}

TEST_F(GitManagerTest, BranchesAreListedCreatedSwitchedAndDeleted)
{
    repo.write(u"a.txt"_s, "a\n");
    repo.commitAll(u"initial"_s);
    ASSERT_TRUE(git.createBranch(u"feature"_s, repo.path()));
    auto branches = git.branches(repo.path());
    ASSERT_TRUE(branches);
    // Creating a branch does not switch to it: main is still the current one. The order is by
    // name.
    EXPECT_EQ(*branches, (GitManager::BranchesResult { { u"feature"_s, false }, { u"main"_s, true } }));

    ASSERT_TRUE(git.checkoutBranch(u"feature"_s, repo.path()));
    branches = git.branches(repo.path());
    ASSERT_TRUE(branches);
    EXPECT_EQ(*branches, (GitManager::BranchesResult { { u"feature"_s, true }, { u"main"_s, false } }));

    // git refuses to delete the branch that is checked out, and the error must name it.
    const auto deleteCurrent = git.deleteBranch(u"feature"_s, repo.path());
    ASSERT_FALSE(deleteCurrent);
    EXPECT_TRUE(deleteCurrent.error().contains(u"feature"_s)) << deleteCurrent.error().toStdString();
    ASSERT_TRUE(git.checkoutBranch(u"main"_s, repo.path()));
    // Works without force, as feature has no commits that main lacks.
    ASSERT_TRUE(git.deleteBranch(u"feature"_s, repo.path()));
    branches = git.branches(repo.path());
    ASSERT_TRUE(branches);
    EXPECT_EQ(*branches, (GitManager::BranchesResult { { u"main"_s, true } }));
}

TEST_F(GitManagerTest, BranchNamesThatLookLikeOptionsAreRefusedBeforeGitRuns)
{
    repo.write(u"a.txt"_s, "a\n");
    repo.commitAll(u"initial"_s);
    // To `git branch`, -D is the option that deletes a branch even if it is not merged. This
    // branch must still exist at the end.
    repo.git({ u"branch"_s, u"unmerged"_s });
    const QString expected = u"Invalid branch name \"-D\": a branch name cannot begin with \"-\""_s;
    // Outside a repository too: the refusal comes first.
    for (const QString& directory : { repo.path(), repo.home() }) {
        SCOPED_TRACE(directory.toStdString());
        EXPECT_EQ(git.createBranch(u"-D"_s, directory).error(), expected);
        EXPECT_EQ(git.deleteBranch(u"-D"_s, directory).error(), expected);
        EXPECT_EQ(git.checkoutBranch(u"-D"_s, directory).error(), expected);
    }
    EXPECT_TRUE(repo.git({ u"branch"_s }).contains(u"unmerged"_s));
}

TEST_F(GitManagerTest, CheckoutSwitchesBranchesAndNeverDiscardsAFile)
{
    repo.write(u"notes.txt"_s, "committed\n");
    repo.commitAll(u"initial"_s);
    repo.write(u"notes.txt"_s, "work in progress\n");
    // `git checkout notes.txt` would throw the work away.
    const auto result = git.checkoutBranch(u"notes.txt"_s, repo.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(repo.read(u"notes.txt"_s), "work in progress\n");

    // A branch that exists only on the remote is still checked out as a tracking branch.
    repo.addOrigin();
    // Creates the branch on the remote alone; no local branch of that name exists.
    repo.git({ u"push"_s, u"-q"_s, u"origin"_s, u"main:remote-only"_s });
    repo.git({ u"fetch"_s, u"-q"_s });
    // Both branches point to the same commit, so the uncommitted change in notes.txt does not
    // stand in the way of the switch.
    ASSERT_TRUE(git.checkoutBranch(u"remote-only"_s, repo.path()));
    EXPECT_EQ(git.status(repo.path())->branch, u"remote-only"_s);
}

TEST_F(GitManagerTest, PushAndPullReturnGitsOutput)
{
    repo.write(u"a.txt"_s, "a\n");
    repo.commitAll(u"initial"_s);
    const auto noRemote = git.push(repo.path());
    ASSERT_FALSE(noRemote);
    EXPECT_FALSE(noRemote.error().isEmpty());

    repo.addOrigin();
    // A commit made after the origin was set up, so that the push has something to send.
    repo.write(u"a.txt"_s, "b\n");
    repo.commitAll(u"second"_s);
    const auto pushed = git.push(repo.path());
    ASSERT_TRUE(pushed) << pushed.error().toStdString();
    // The push has just brought both sides level, so the pull finds nothing to fetch.
    const auto pulled = git.pull(repo.path());
    ASSERT_TRUE(pulled) << pulled.error().toStdString();
    EXPECT_TRUE(pulled->output.contains(u"Already up to date"_s)) << pulled->output.toStdString();
}

// git would ask for a user name on a terminal; it must fail instead, with its reason.
TEST_F(GitManagerTest, PullThatWouldAskForCredentialsFailsInsteadOfWaiting)
{
    repo.write(u"a.txt"_s, "a\n");
    repo.commitAll(u"initial"_s);
    test::StubbornHttpRemote remote(test::StubbornHttpRemote::Behaviour::askForLogin);
    repo.git({ u"remote"_s, u"add"_s, u"origin"_s, remote.url() });
    // An upstream written by hand, as nothing can be pushed to this remote. Without it the pull
    // would fail for want of a branch to merge and not for want of a login.
    repo.git({ u"config"_s, u"branch.main.remote"_s, u"origin"_s });
    repo.git({ u"config"_s, u"branch.main.merge"_s, u"refs/heads/main"_s });

    auto pull = QtConcurrent::run([this] { return git.pull(repo.path()); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return pull.isFinished(); }, 30000));
    const auto result = pull.result();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().contains(u"terminal prompts disabled"_s)) << result.error().toStdString();
    // Shows that git reached the remote, so the failure is not one from before the connection.
    EXPECT_GE(remote.requestCount(), 1);
}

// A host that shuts down does not wait for a pull that hangs on the network.
TEST_F(GitManagerTest, StopEndsARunThatHangs)
{
    repo.write(u"a.txt"_s, "a\n");
    repo.commitAll(u"initial"_s);
    test::StubbornHttpRemote remote(test::StubbornHttpRemote::Behaviour::silent);
    repo.git({ u"remote"_s, u"add"_s, u"origin"_s, remote.url() });

    std::stop_source stop;
    // Only this manager is tied to the stop source; the fixture's own has no token and would run
    // on.
    const GitManager stoppable(repo.options(), stop.get_token());
    auto fetch = QtConcurrent::run([&] { return stoppable.run({ u"fetch"_s, u"origin"_s }, repo.path()); });
    // Waits until git has reached the remote. A stop requested earlier might be noticed before git
    // starts and would not test a hanging run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return remote.requestCount() > 0; }, 30000));
    EXPECT_FALSE(fetch.isFinished());
    stop.request_stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fetch.isFinished(); }, 10000));
    EXPECT_EQ(fetch.result().error(), u"The host is shutting down"_s);
    // The stop is lasting: a later call on the same manager is refused with the same reason.
    EXPECT_EQ(stoppable.status(repo.path()).error(), u"The host is shutting down"_s);
}

} // namespace
