#pragma once

#include "shared/AgentMessages.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace tovan {

class AgentBackends;
class ClaudeCodeBackend;

// The models of the `claude` program, which cannot list them itself: names only, which
// its backend turns into the program's own aliases.
namespace ClaudeModelCatalog {
std::vector<AgentModel> models();
} // namespace ClaudeModelCatalog

struct AgentModelsDiscoveryOptions {
    std::chrono::milliseconds versionTimeLimit { 8000 };
    std::chrono::milliseconds listTimeLimit { 15000 };
    // For `claude auth status`, asked beside the version.
    std::chrono::milliseconds loginStatusTimeLimit { 8000 };
};

// Assembles the model lists the phone offers for both agents: the fixed claude catalogue,
// and what `cursor-agent --list-models` prints, read leniently. Asks the programs anew on
// every call, once the host's backends have settled, and never fails: a problem becomes
// the error text of its side, whose list is then the preset one (a `claude` that is not
// logged in keeps its catalogue and says so). Runs the programs without blocking; results
// arrive on the thread of `context`, and are dropped when `context` is destroyed first.
class AgentModelsDiscovery {
public:
    using Options = AgentModelsDiscoveryOptions;

    struct CursorDiscovery {
        std::vector<AgentModel> models;
        std::optional<QString> error;
        std::optional<QString> version;
        std::optional<QString> path;
    };
    struct ClaudeDiscovery {
        std::vector<AgentModel> models;
        std::optional<QString> error;
        std::optional<QString> version;
    };

    // `backends` outlives this.
    explicit AgentModelsDiscovery(AgentBackends& backends, Options options = {});

    // Both sides at once.
    void fetchModels(QObject* context, std::function<void(AgentModelsResponse)> done) const;
    void discoverCursor(QObject* context, std::function<void(CursorDiscovery)> done) const;
    void discoverClaude(QObject* context, std::function<void(ClaudeDiscovery)> done) const;

    // The models in the standard output of `cursor-agent --list-models`: a JSON array of
    // names, a JSON array of objects, or lines meant for people. Possibly none.
    static std::vector<AgentModel> parseCursorModelList(const QString& output);

    // Asks `claude` whether it is logged in; nothing when it does not say (in time).
    static void checkClaudeLogin(const ClaudeCodeBackend& claude, std::chrono::milliseconds timeLimit, QObject* context,
                                 std::function<void(std::optional<bool>)> done);

private:
    AgentBackends* m_backends;
    Options m_options;
};

} // namespace tovan
