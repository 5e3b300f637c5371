#pragma once

#include <QString>

#include <utility>
#include <vector>

namespace tovan {

// Product analytics stay on this machine: events and screens are written to the
// "Analytics" log category and nowhere else.
using AnalyticsProperties = std::vector<std::pair<QString, QString>>;

void trackAnalyticsEvent(const QString& event, const AnalyticsProperties& properties = {});
void trackAnalyticsScreen(const QString& screen);

} // namespace tovan
