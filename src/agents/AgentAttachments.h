#pragma once

#include "shared/Result.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// Files the phone attaches to its prompts, stored under the attachments folder in one
// folder per session. The file operations block: run them off the main thread.
namespace tovan::AgentAttachments {

// Larger uploads are refused; exactly this size is accepted.
inline constexpr qsizetype kMaxUploadBytes = 25 * 1024 * 1024;

// Whether `identifier` can name a folder: one path component, not "." or "..", no "/"
// and no NUL. A session identifier that is not one never reaches the file system.
bool isSafePathComponent(const QString& identifier);

// The name a file is stored under: separators and ".." replaced with "_", trimmed, at
// most 200 characters, "attachment" when nothing is left.
QString sanitizedFileName(const QString& filename);

// `name` with "_1", "_2"… inserted before its extension.
QString numberedFileName(const QString& name, int number);

// Stores `data` in `directory` (created with its parents) under the sanitized name, or
// the first numbered one that is free; returns the file's full path, or the error text
// the phone is given. The name appears only once the whole file is on disk, so a host
// that is killed meanwhile leaves no part of it under a name.
Result<QString> store(const QString& directory, const QString& filename, const QByteArray& data);

// The prompt behind a block that names the stored files for the program to read;
// `prompt` unchanged when there are none.
QString promptWithAttachments(const QString& prompt, const std::vector<QString>& paths);

} // namespace tovan::AgentAttachments
