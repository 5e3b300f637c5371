/*
 * Builds the argument list for each git operation, runs it and hands the output to a parser, or
 * passes the error on. Everything goes through run(), so the stop check, the descriptor check, the
 * expansion of "~" and the choice of error text hold for every operation. Operations on paths mark
 * them as literal, and those that take a branch name check it before git starts. No method changes
 * a member after construction.
 */
#include "GitManager.h"

#include "GitDiffParser.h"
#include "GitLogging.h"
#include "GitOutputParsers.h"
#include "GitProcess.h"
#include "shared/HomePath.h"

using namespace Qt::StringLiterals;

// Logging rules match the string: "Git.debug=false" hides the nonzero exits logged below but keeps
// the runs that could not start or were killed.
Q_LOGGING_CATEGORY(lcGit, "Git")

namespace tovan {

namespace {

// Paths reach git as literal names: a file called "[ab].txt" must not also select "a.txt"
// and "b.txt" as a pattern would, least of all for `clean`.
QString literalPathspec(const QString& path)
{
    // git strips the prefix and compares the rest as it stands. A directory's name still selects
    // what lies below it.
    return u":(literal)"_s + path;
}

Result<> refuseOptionLike(const QString& name)
{
    // Only the first character is checked; git judges the rest of the name, and its complaint
    // comes back as the error.
    if (name.startsWith(u'-'))
        return Error { u"Invalid branch name \"%1\": a branch name cannot begin with \"-\""_s.arg(name) };
    return {};
}

// For operations whose reply is only success or an error: keeps the error and drops what git
// printed.
Result<> discardOutput(const Result<QString>& run)
{
    if (!run)
        return Error { run.error() };
    return {};
}

} // namespace

GitManager::GitManager(GitOptions options, std::stop_token stop)
    : m_options(std::move(options))
    , m_stop(std::move(stop))
{
    // Inserted after the caller's environment has been taken over, so it replaces any value set
    // there. A pull that needs a password then fails instead of waiting for one.
    m_options.environment.insert(u"GIT_TERMINAL_PROMPT"_s, u"0"_s);
}

QString GitManager::expandTilde(const QString& path) const
{
    // HOME comes from the environment git gets, not from the host's own, so "~/project" lies under
    // the same home that git uses.
    return expandHome(path, m_options.environment.value(u"HOME"_s));
}

Result<QString> GitManager::run(const QStringList& arguments, const QString& workingDirectory) const
{
    // Refuses runs that have not started; the token passed to GitProcess::run below covers a stop
    // that comes during one.
    if (m_stop.stop_requested())
        return Error { u"The host is shutting down"_s };
    // Two pipes and the process's descriptor.
    if (m_options.descriptors) {
        // Two pipes with two ends each, plus one for the process: 2 * 2 + 1 = 5.
        if (const auto left = m_options.descriptors->check(5); !left)
            return Error { left.error() };
    }

    // An error here means there is no exit to judge. A git that ran and failed arrives as a value,
    // with its status or signal sorted out below.
    const auto exit = GitProcess::run(m_options.executable, arguments, expandTilde(workingDirectory),
                                      m_options.environment, m_stop);
    if (!exit) {
        qCInfo(lcGit, "git %s could not run: %s", qUtf8Printable(arguments.value(0)), qUtf8Printable(exit.error()));
        return Error { exit.error() };
    }

    // Bytes that are not UTF-8 (a Latin-1 file in a diff) become replacement characters
    // rather than emptying the whole output.
    if (!exit->signalled && exit->code == 0)
        return QString::fromUtf8(exit->standardOutput);
    // Killed halfway (out of memory, by the user): whatever it wrote is incomplete, and
    // neither an answer nor a reason.
    if (exit->signalled) {
        // When `signalled` is set, `code` is the signal's number: 9 means SIGKILL here, not exit
        // status 9.
        qCInfo(lcGit, "git %s was stopped by signal %d", qUtf8Printable(arguments.value(0)), exit->code);
        return Error { u"git %1 was stopped by signal %2"_s.arg(arguments.value(0)).arg(exit->code) };
    }
    // Only nonzero exits get this far. The error is the first text that exists: the fixed
    // repository message, standard error, standard output, then a sentence such as "git push
    // failed with exit status 1".
    const QString standardError = QString::fromUtf8(exit->standardError).trimmed();
    qCDebug(lcGit, "git %s failed (exit %d): %s", qUtf8Printable(arguments.value(0)), exit->code,
            qUtf8Printable(standardError));
    // Either case: `git diff` outside a repository says "Not a git repository" (and then
    // its whole usage text).
    if (standardError.contains(u"not a git repository", Qt::CaseInsensitive))
        return Error { u"Not a git repository"_s };
    if (!standardError.isEmpty())
        return Error { standardError };
    // Some failures are told on standard output only ("nothing to commit").
    const QString standardOutput = QString::fromUtf8(exit->standardOutput).trimmed();
    if (!standardOutput.isEmpty())
        return Error { standardOutput };
    return Error { u"git %1 failed with exit status %2"_s.arg(arguments.value(0)).arg(exit->code) };
}

Result<GitManager::StatusResult> GitManager::status(const QString& workingDirectory) const
{
    // `--branch` adds the "# branch." lines that give branch, ahead and behind. `-uall` lists each
    // file of an untracked directory instead of the directory alone.
    const auto output = run({ u"status"_s, u"--porcelain=v2"_s, u"--branch"_s, u"-uall"_s }, workingDirectory);
    if (!output)
        return Error { output.error() };
    return GitOutputParsers::parseStatus(*output);
}

Result<GitDiffFile> GitManager::diff(const QString& path, bool staged, const QString& workingDirectory) const
{
    // The parser tells lines apart by their first character, which colour codes would hide. `-U3`
    // fixes the context whatever the user's git configuration says.
    QStringList arguments { u"diff"_s, u"--no-color"_s, u"-U3"_s };
    if (staged)
        arguments << u"--staged"_s;
    arguments << u"--"_s << literalPathspec(path);
    const auto output = run(arguments, workingDirectory);
    if (!output)
        return Error { output.error() };
    return GitDiffParser::parse(*output, path);
}

Result<> GitManager::runWithPaths(QStringList arguments, const std::vector<QString>& paths,
                                  const QString& workingDirectory) const
{
    // Needed above all for `clean`: without a path, `git clean -f` would delete untracked files
    // throughout the working directory.
    if (paths.empty())
        return {};
    arguments << u"--"_s;
    for (const QString& path : paths)
        arguments << literalPathspec(path);
    return discardOutput(run(arguments, workingDirectory));
}

Result<> GitManager::stage(const std::vector<QString>& paths, const QString& workingDirectory) const
{
    return runWithPaths({ u"add"_s }, paths, workingDirectory);
}

Result<> GitManager::unstage(const std::vector<QString>& paths, const QString& workingDirectory) const
{
    return runWithPaths({ u"restore"_s, u"--staged"_s }, paths, workingDirectory);
}

Result<> GitManager::restore(const std::vector<QString>& paths, const QString& workingDirectory) const
{
    // With `--staged` git takes the content from HEAD. With `--worktree` alone it would come from
    // the index, and staged edits would survive.
    return runWithPaths({ u"restore"_s, u"--staged"_s, u"--worktree"_s }, paths, workingDirectory);
}

Result<> GitManager::removeUntracked(const std::vector<QString>& paths, const QString& workingDirectory) const
{
    // git by default refuses to clean without `-f`. Ignored files stay, as `-x` is not given.
    return runWithPaths({ u"clean"_s, u"-f"_s }, paths, workingDirectory);
}

Result<GitManager::CommitResult> GitManager::commit(const QString& message, const QString& workingDirectory) const
{
    // The message is an argument of its own after `-m`, so spaces, newlines or a leading "-" need
    // no quoting. Only what is staged is committed.
    const auto output = run({ u"commit"_s, u"-m"_s, message }, workingDirectory);
    if (!output)
        return Error { output.error() };
    return CommitResult { GitOutputParsers::parseCommitHash(*output) };
}

Result<GitManager::PullResult> GitManager::pull(const QString& workingDirectory) const
{
    auto output = run({ u"pull"_s }, workingDirectory);
    if (!output)
        return Error { output.error() };
    return PullResult { std::move(*output) };
}

Result<GitManager::PushResult> GitManager::push(const QString& workingDirectory) const
{
    auto output = run({ u"push"_s }, workingDirectory);
    if (!output)
        return Error { output.error() };
    // git reports a push mostly on standard error, while run() returns standard output, so
    // `output` may be empty after a success.
    return PushResult { std::move(*output) };
}

Result<GitManager::BranchesResult> GitManager::branches(const QString& workingDirectory) const
{
    const auto output = run({ u"branch"_s }, workingDirectory);
    if (!output)
        return Error { output.error() };
    return GitOutputParsers::parseBranches(*output);
}

Result<> GitManager::createBranch(const QString& name, const QString& workingDirectory) const
{
    if (auto refused = refuseOptionLike(name); !refused)
        return refused;
    return discardOutput(run({ u"branch"_s, name }, workingDirectory));
}

Result<> GitManager::deleteBranch(const QString& name, const QString& workingDirectory) const
{
    if (auto refused = refuseOptionLike(name); !refused)
        return refused;
    // `-d` makes git refuse a branch that is not fully merged; its explanation becomes the error.
    return discardOutput(run({ u"branch"_s, u"-d"_s, name }, workingDirectory));
}

Result<> GitManager::checkoutBranch(const QString& name, const QString& workingDirectory) const
{
    if (auto refused = refuseOptionLike(name); !refused)
        return refused;
    // The trailing "--" makes the name a branch or nothing: without it, the name of a
    // file would discard that file's changes instead of switching branches.
    return discardOutput(run({ u"checkout"_s, name, u"--"_s }, workingDirectory));
}

} // namespace tovan
