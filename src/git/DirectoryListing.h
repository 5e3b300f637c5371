#pragma once

#include "shared/FilesystemMessages.h"
#include "shared/Result.h"

#include <QLocale>
#include <QString>

#include <vector>

namespace tovan {

// Lists one directory for the phone, confined to the home directory and everything below
// it. `requestedPath`: empty, "~" or "~/…" name the home directory (any other "~…" is the
// home directory itself); anything else is taken as it is, a relative path from the host's
// current directory. The path is standardised lexically ("." and ".." folded, symbolic
// links left alone) before the home check, so a link inside home that points elsewhere can
// be listed.
//
// Entries: hidden ones (names beginning with ".") skipped, directories (a link to one
// counts) before files, each group in `locale`'s case-insensitive order. Errors are the
// phone's texts: "Access denied: path must be under home directory", "Path not found",
// "Not a directory", or the system's description of a failed read.
Result<std::vector<FsEntry>> listDirectory(const QString& requestedPath, const QString& homeDirectory,
                                           const QLocale& locale = QLocale());

} // namespace tovan
