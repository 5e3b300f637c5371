#pragma once

#include "server/ConnectionManager.h"

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>

namespace tovan {

// How the interface words and colours what the core objects report. The colours that carry
// meaning (green, orange, red) are fixed; "secondary" follows the desktop's palette.
namespace presentation {

using Status = ConnectionManager::Status;

QColor green();
QColor orange();
QColor red();
QColor secondary(const QPalette& palette);

// The tray menu's status entry.
QString menuStatusText(Status status);
QColor menuStatusColor(Status status, const QPalette& palette);
// The overview's server tile.
QString serverTileValue(Status status);
QColor serverTileColor(Status status, const QPalette& palette);
// "1 device", "0 devices", "2 devices".
QString deviceCountText(int count);
// "1 Sessions": the count as it is, whatever the number.
QString sessionCountText(int count);

// A symbol of the interface, by the name the design uses ("infinity", "iphone"): the
// desktop's icon theme when it has a match, else a drawn glyph, so nothing is blank.
QIcon symbol(const QString& name, const QColor& tint);
// A filled dot of `color`, for menu entries.
QIcon dot(const QColor& color);

} // namespace presentation
} // namespace tovan
