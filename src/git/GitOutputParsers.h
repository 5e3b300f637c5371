#pragma once

#include "GitManager.h"

#include <QString>
#include <QStringView>

#include <optional>

// Readers of git's output. None of them fails: lines they do not recognise are skipped.
namespace tovan::GitOutputParsers {

// `git status --porcelain=v2 --branch -uall`: the branch, ahead and behind from the
// "# branch" headers (both absent without an upstream), and for each changed entry a staged
// record (index side) before an unstaged one (working-tree side). Unmerged and ignored
// entries are skipped.
GitManager::StatusResult parseStatus(QStringView output);

// `git commit`'s summary "[branch hash] subject": the last word inside the brackets, so
// that "[main (root-commit) 1a2b3c4]" and "[detached HEAD 1a2b3c4]" give the hash too.
std::optional<QString> parseCommitHash(QStringView output);

// `git branch`: every line in git's order, "* " marking the current one.
GitManager::BranchesResult parseBranches(QStringView output);

// A path as git prints it: one that git wrote in C-style quotes (because it holds bytes
// outside printable ASCII, a quote or a backslash) is unquoted and read as UTF-8; any
// other text is returned as it is.
QString unquotePath(QStringView path);

} // namespace tovan::GitOutputParsers
