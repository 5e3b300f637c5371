#pragma once

#include <optional>

namespace tovan {

// Whether an agent program looks usable, as the dashboard shows it.
struct AgentBackendSetupStatus {
    bool executableFound = false;
    // Absent for a program that has no key of its own.
    std::optional<bool> apiKeyConfigured;
    // Whether the program is logged in (or has a key it may use), by its own word; absent
    // while it has not said, and for a program that does not tell.
    std::optional<bool> loggedIn = std::nullopt;

    bool operator==(const AgentBackendSetupStatus&) const = default;
};

} // namespace tovan
