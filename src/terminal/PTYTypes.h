#pragma once

#include "shared/MessageTransport.h"

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <functional>

namespace tovan {

// Called on the main thread when a session's shell side hangs up, with the transport
// most recently attached (null when it no longer exists) and the session identifier.
using SessionEndedCallback = std::function<void(const TransportPtr& connection, const QString& sessionId)>;

inline constexpr qsizetype kMaxScrollbackBytes = 65536;
// The window a shell starts with.
inline constexpr int kInitialColumns = 80;
inline constexpr int kInitialRows = 24;
// How often a session paused for a congested transport looks at it again on its own.
inline constexpr std::chrono::milliseconds kDefaultCongestionRecheck { 100 };
// How long a little output waits before the model thread is woken for it.
inline constexpr std::chrono::milliseconds kModelHandOverDelay { 20 };

} // namespace tovan
