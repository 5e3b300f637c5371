#include "AgentCommand.h"

using namespace Qt::StringLiterals;

namespace tovan {

QProcessEnvironment launchEnvironment(const AgentCommand& command, const QProcessEnvironment& hostEnvironment)
{
    QProcessEnvironment environment = command.environment.value_or(hostEnvironment);
    environment.insert(u"NO_COLOR"_s, u"1"_s);
    environment.insert(u"TERM"_s, u"dumb"_s);
    return environment;
}

} // namespace tovan
