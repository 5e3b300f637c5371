#pragma once

namespace tovan {

// Debug lines (every connection, every message) are for whoever asks for them: with
// `verbose` the host's own categories log at debug level, otherwise from info up. Rules in
// QT_LOGGING_RULES are read after these and always win.
void applyLogVerbosity(bool verbose);

} // namespace tovan
