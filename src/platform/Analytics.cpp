/*
 * Writes each event or screen as one info line in the log.
 */
#include "Analytics.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAnalytics, "Analytics")

namespace tovan {

void trackAnalyticsEvent(const QString& event, const AnalyticsProperties& properties)
{
    QString line = event;
    // Properties keep their order: event "pair" with result "ok" becomes "pair result=ok".
    for (const auto& [name, value] : properties)
        line += QLatin1Char(' ') + name + QLatin1Char('=') + value;
    qCInfo(lcAnalytics, "%s", qUtf8Printable(line));
}

void trackAnalyticsScreen(const QString& screen)
{
    qCInfo(lcAnalytics, "screen %s", qUtf8Printable(screen));
}

} // namespace tovan
