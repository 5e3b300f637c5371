#pragma once

#include <cstdint>

namespace tovan {

// Raises the soft limit on open descriptors to the hard one (systemd and shells start
// programs at 1024) and returns the limit now in force.
std::uint64_t raiseDescriptorLimit();

} // namespace tovan
