#pragma once

#include "shared/Result.h"

#include <QString>

namespace tovan {

struct XdgDirectories;

// What to do with a folder of ours that others can reach.
enum class WhenOpenToOthers { tighten, refuse };

// Makes `path` a folder only this user can use: created 0700 when missing (its parents
// with the default mode). One that belongs to someone else is refused, so another user
// who made it first (in a shared runtime folder) cannot take the host's sockets over.
Result<void> ensurePrivateFolder(const QString& path, WhenOpenToOthers whenOpen);

// Makes `path` a file only this user can read: created 0600 when missing, tightened when
// open to others, refused when it belongs to someone else.
Result<void> ensurePrivateFile(const QString& path);

// The host's own folders (runtime, data, config) and its settings file, before anything
// is written to them. The runtime and data folders are refused when open to others (the
// user should know why); the config folder and the settings file are tightened.
Result<void> preparePrivateFolders(const XdgDirectories& directories);

} // namespace tovan
