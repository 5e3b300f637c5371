#include "LogVerbosity.h"

#include <QLoggingCategory>
#include <QString>

namespace tovan {

void applyLogVerbosity(bool verbose)
{
    // Qt's own categories stay as quiet as Qt makes them by default.
    QLoggingCategory::setFilterRules(verbose ? QStringLiteral("*.debug=true\nqt.*.debug=false")
                                             : QStringLiteral("*.debug=false"));
}

} // namespace tovan
