#pragma once

#include <optional>

namespace tovan {

// Whether an agent program looks usable, as the dashboard shows it.
struct AgentBackendSetupStatus {
    bool executableFound = false;
    // Absent for a program that has no key of its own.
    std::optional<bool> apiKeyConfigured;

    bool operator==(const AgentBackendSetupStatus&) const = default;
};

} // namespace tovan
