/*
 * Settles which text of a loosely spelled model object becomes the AgentModel's name and whether a
 * separate model id is kept.
 */
#include "AgentMessages.h"

namespace tovan {

bool AgentModel::fromWireReadForm(AgentModelReadForm&& form, AgentModel& out, wire::DecodeError& err)
{
    const auto trimmed = [](const std::optional<QString>& text) { return text ? text->trimmed() : QString(); };
    const QString name = trimmed(form.name);
    const QString displayName = trimmed(form.displayName);
    const QString id = trimmed(form.id);
    const QString cliModelId = trimmed(form.cliModelId);

    out.name = !name.isEmpty() ? name : !displayName.isEmpty() ? displayName : id;
    if (out.name.isEmpty())
        return err.failAt("name", "AgentModel requires a non-empty name, displayName, or id");
    // Id "m1" with displayName "M One" gives name "M One" and cliModelId "m1"; id alone becomes
    // the name, so cliModelId is cleared.
    if (!cliModelId.isEmpty())
        out.cliModelId = cliModelId;
    else if (!id.isEmpty() && id != out.name)
        out.cliModelId = id;
    else
        out.cliModelId.reset();
    return true;
}

} // namespace tovan
