#pragma once

#include "platform/UpdateChecker.h"
#include "server/ConnectionManager.h"

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QUrl>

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
// The relay tiles of the overview and the health tab: what the relay registration is doing,
// and whether there is a relay at all.
enum class RelayState { notConfigured, disconnected, connected };
RelayState relayStateOf(const ConnectionManager& connectionManager);
QString relayTileCaption();
QString relayTileValue(RelayState state);
QColor relayTileColor(RelayState state, const QPalette& palette);
// "1 device", "0 devices", "2 devices".
QString deviceCountText(int count);
// "1 Sessions": the count as it is, whatever the number.
QString sessionCountText(int count);
// The guide to installing and logging in to the agent programs (docs/agents.md), as the
// package installs it beside the program; empty when it is not there.
QUrl agentsGuide();
// Why keep-awake has no effect on this system.
QString keepAwakeUnavailableText();
// How a copy of Tovan without an update feed gets new versions.
QString updatesWithoutFeedText(InstalledFrom from);

// Every icon the interface shows, by its freedesktop name; each has a drawing of its own
// built into the program for desktops whose theme lacks it.
const QStringList& iconNames();
enum class IconOrigin { theme, builtIn };
// Where `name` is drawn from under the current icon theme.
IconOrigin iconOrigin(const QString& name);
// `name` at `size` device-independent pixels for a screen of `ratio`, in `tint`: every icon
// is a single-colour drawing (the theme's symbolic one or ours), as the desktop's own
// symbolic icons follow the text colour.
QPixmap iconPixmap(const QString& name, int size, qreal ratio, const QColor& tint);
// The same as an icon for buttons and menus, in the normal and the disabled look.
QIcon symbol(const QString& name, const QColor& tint);
// The program's own icon: the installed one by its application name, else the built-in one.
QIcon applicationIcon();
// The tray's icon. A tray that embeds the icon as a window of its own (XEmbed) draws no
// transparency: there the icon fills its square, so no black corners show.
QIcon trayIcon(bool embeddedTray);
// Whether the tray icon will be embedded (XEmbed): an X11 session with no
// StatusNotifierItem host to show it.
bool trayIsEmbedded();
// A filled dot of `color`, for menu entries.
QIcon dot(const QColor& color);

} // namespace presentation
} // namespace tovan
