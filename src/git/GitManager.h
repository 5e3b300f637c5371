#pragma once

#include "platform/DescriptorBudget.h"
#include "shared/GitMessages.h"
#include "shared/Result.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

namespace tovan {

// Where git lives and the environment it runs in. The environment's HOME also names the
// home directory that a leading "~" of a working directory stands for.
struct GitOptions {
    QString executable = QStringLiteral("/usr/bin/git");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Asked before every run; none: no limit of our own.
    std::shared_ptr<const DescriptorBudget> descriptors;
};

// Runs git inside the working copy a request names, one run per operation, and turns its
// output into records. Keeps nothing between calls; every call blocks its thread until
// git has exited, so callers run it off the main thread. Copies are cheap and may be used
// from any thread.
//
// git never waits for a terminal: it gets no terminal prompts, standard input from
// /dev/null and a session of its own (so not even ssh can open the host's terminal).
// Failures carry their description: "Not a git repository", git's trimmed standard error,
// or why git could not start.
class GitManager {
public:
    struct StatusResult {
        std::vector<GitFileStatus> files;
        std::optional<QString> branch;
        std::optional<std::int64_t> ahead;
        std::optional<std::int64_t> behind;
    };
    struct CommitResult {
        std::optional<QString> hash;
    };
    using BranchesResult = std::vector<GitBranchInfo>;
    struct PullResult {
        QString output;
    };
    struct PushResult {
        QString output;
    };

    // A stop request ends the git runs in progress (they fail) and refuses new ones: for a
    // host that shuts down while a pull hangs on the network.
    explicit GitManager(GitOptions options = {}, std::stop_token stop = {});

    Result<StatusResult> status(const QString& workingDirectory) const;
    // git's unified diff of one path, parsed; no hunks when git prints nothing.
    Result<GitDiffFile> diff(const QString& path, bool staged, const QString& workingDirectory) const;

    // With no paths these run nothing and succeed.
    Result<> stage(const std::vector<QString>& paths, const QString& workingDirectory) const;
    Result<> unstage(const std::vector<QString>& paths, const QString& workingDirectory) const;
    // Discards both the staged and the unstaged changes of the paths.
    Result<> restore(const std::vector<QString>& paths, const QString& workingDirectory) const;
    // Deletes untracked files.
    Result<> removeUntracked(const std::vector<QString>& paths, const QString& workingDirectory) const;

    Result<CommitResult> commit(const QString& message, const QString& workingDirectory) const;
    Result<PullResult> pull(const QString& workingDirectory) const;
    Result<PushResult> push(const QString& workingDirectory) const;

    Result<BranchesResult> branches(const QString& workingDirectory) const;
    // Names beginning with "-" are refused before git runs: git would read them as options.
    Result<> createBranch(const QString& name, const QString& workingDirectory) const;
    Result<> deleteBranch(const QString& name, const QString& workingDirectory) const;
    Result<> checkoutBranch(const QString& name, const QString& workingDirectory) const;

    // One run of git with `arguments`: its standard output when it exits with 0.
    Result<QString> run(const QStringList& arguments, const QString& workingDirectory) const;

private:
    Result<> runWithPaths(QStringList arguments, const std::vector<QString>& paths,
                          const QString& workingDirectory) const;
    QString expandTilde(const QString& path) const;

    GitOptions m_options;
    std::stop_token m_stop;
};

} // namespace tovan
