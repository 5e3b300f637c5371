#pragma once

#include "shared/GitMessages.h"

#include <QString>
#include <QStringView>

namespace tovan::GitDiffParser {

// Reads `git diff --no-color -U3 -- path` into hunks of numbered lines. `requestedPath` is
// the new path until a "+++ " header names one. Git's binary marker ("Binary files … differ"
// on a line of its own) gives a binary file without hunks. Every piece after a hunk header
// counts, including the empty piece after the final newline: the last hunk ends with an
// empty context line numbered one past its last lines, which the phone expects.
GitDiffFile parse(QStringView output, const QString& requestedPath);

// "@@ -oldStart,oldCount +newStart,newCount @@ …": a range without a comma counts 1, a
// number that does not read falls back (start 1, count 0).
GitHunk parseHunkHeader(QStringView header);

} // namespace tovan::GitDiffParser
