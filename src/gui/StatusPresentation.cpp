#include "StatusPresentation.h"

#include "InterfaceLogging.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSet>
#include <QSettings>
#include <QSvgRenderer>
#include <QtMath>

#include <utility>

using namespace Qt::StringLiterals;

namespace tovan::presentation {

namespace {

QString builtInPath(const QString& name)
{
    return u":/icons/"_s + name + u".svg"_s;
}

// Whether the current icon theme, or a theme it inherits, has a file of exactly this name.
// QIcon::hasThemeIcon also answers yes for a name it reaches by dropping dash-separated
// parts ("weather-clear-night-symbolic" becomes "weather-symbolic"), which draws another
// picture: a globe where the night was meant.
bool themeHasExactly(const QString& iconName)
{
    static QHash<QString, bool> known;
    const QString key = QIcon::themeName() + u'/' + iconName;
    if (const auto it = known.constFind(key); it != known.constEnd())
        return *it;
    bool found = false;
    QStringList themes { QIcon::themeName() };
    QSet<QString> visited;
    for (qsizetype t = 0; t < themes.size() && !found; ++t) {
        const QString theme = themes.at(t);
        if (theme.isEmpty() || visited.contains(theme))
            continue;
        visited.insert(theme);
        for (const QString& base : QIcon::themeSearchPaths()) {
            const QDir folder(base + u'/' + theme);
            if (!folder.exists(u"index.theme"_s))
                continue;
            const QSettings index(folder.filePath(u"index.theme"_s), QSettings::IniFormat);
            themes << index.value(u"Icon Theme/Inherits"_s).toStringList();
            QStringList directories = index.value(u"Icon Theme/Directories"_s).toStringList();
            directories << index.value(u"Icon Theme/ScaledDirectories"_s).toStringList();
            for (const QString& directory : directories) {
                for (const char* extension : { ".svg", ".png" }) {
                    if (QFileInfo::exists(folder.filePath(directory + u'/' + iconName + QLatin1String(extension)))) {
                        found = true;
                        break;
                    }
                }
                if (found)
                    break;
            }
            if (found)
                break;
        }
    }
    known.insert(key, found);
    return found;
}

// One look for every icon: the theme's single-colour ("-symbolic") drawing where it has
// exactly that, our own otherwise; never the theme's full-colour one beside symbolic ones.
QIcon themeIcon(const QString& name)
{
    const QString symbolic = name + u"-symbolic"_s;
    return themeHasExactly(symbolic) ? QIcon::fromTheme(symbolic) : QIcon();
}

QImage renderBuiltIn(const QString& name, int pixels)
{
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(builtInPath(name));
    if (!renderer.isValid())
        return {};
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

QImage tinted(QImage image, const QColor& tint)
{
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), tint);
    return image;
}

} // namespace

const QStringList& iconNames()
{
    static const QStringList names {
        u"application-x-executable"_s,
        u"battery-full-charging"_s,
        u"emblem-ok"_s,
        u"go-down"_s,
        u"go-home"_s,
        u"go-previous"_s,
        u"insert-link"_s,
        u"internet-chat"_s,
        u"list-add"_s,
        u"list-remove"_s,
        u"network-offline"_s,
        u"network-server"_s,
        u"network-transmit-receive"_s,
        u"network-wireless"_s,
        u"phone"_s,
        u"preferences-system"_s,
        u"security-high"_s,
        u"starred"_s,
        u"system-shutdown"_s,
        u"system-software-install"_s,
        u"utilities-system-monitor"_s,
        u"utilities-terminal"_s,
        u"video-display"_s,
        u"weather-clear-night"_s,
        u"window-close"_s,
    };
    return names;
}

IconOrigin iconOrigin(const QString& name)
{
    return themeIcon(name).isNull() ? IconOrigin::builtIn : IconOrigin::theme;
}

QPixmap iconPixmap(const QString& name, int size, qreal ratio, const QColor& tint)
{
    const int pixels = qCeil(size * ratio);
    QImage image;
    if (const QIcon themed = themeIcon(name); !themed.isNull())
        image
            = themed.pixmap(QSize(pixels, pixels), 1.0).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    else
        image = renderBuiltIn(name, pixels);
    if (image.isNull())
        qCWarning(lcInterface, "No drawing for the icon %s", qUtf8Printable(name));
    else
        image = tinted(std::move(image), tint);
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QIcon symbol(const QString& name, const QColor& tint)
{
    const QPalette palette = QGuiApplication::palette();
    const QColor disabled = palette.color(QPalette::Disabled, QPalette::WindowText);
    QIcon icon;
    for (const qreal ratio : { 1.0, 2.0 }) {
        for (const int size : { 16, 22, 24, 32, 48 }) {
            icon.addPixmap(iconPixmap(name, size, ratio, tint), QIcon::Normal);
            icon.addPixmap(iconPixmap(name, size, ratio, disabled), QIcon::Disabled);
        }
    }
    return icon;
}

QIcon applicationIcon()
{
    const QIcon installed = QIcon::fromTheme(u"dev.tovan.server"_s);
    return installed.isNull() ? QIcon(u":/icons/dev.tovan.server.svg"_s) : installed;
}

QIcon trayIcon(bool embeddedTray)
{
    return embeddedTray ? QIcon(u":/icons/dev.tovan.server-opaque.svg"_s) : applicationIcon();
}

bool trayIsEmbedded()
{
    if (QGuiApplication::platformName() != u"xcb"_s)
        return false;
    // Qt shows the icon through a StatusNotifierItem host when the session bus has one.
    const QDBusConnection bus = QDBusConnection::sessionBus();
    return !bus.isConnected() || !bus.interface()->isServiceRegistered(u"org.kde.StatusNotifierWatcher"_s).value();
}

QColor green()
{
    return QColor(0x34, 0xc7, 0x59);
}

QColor orange()
{
    return QColor(0xff, 0x95, 0x00);
}

QColor red()
{
    return QColor(0xff, 0x3b, 0x30);
}

QColor secondary(const QPalette& palette)
{
    return palette.color(QPalette::PlaceholderText);
}

QString menuStatusText(Status status)
{
    switch (status) {
    case Status::idle:
        return QCoreApplication::translate("StatusPresentation", "Tovan is stopped");
    case Status::starting:
        return QCoreApplication::translate("StatusPresentation", "Tovan is starting…");
    case Status::advertising:
        return QCoreApplication::translate("StatusPresentation", "Tovan is running");
    case Status::error:
        return QCoreApplication::translate("StatusPresentation", "Tovan has stopped");
    }
    return {};
}

QColor menuStatusColor(Status status, const QPalette& palette)
{
    switch (status) {
    case Status::starting:
        return orange();
    case Status::advertising:
        return green();
    case Status::error:
        return red();
    case Status::idle:
        break;
    }
    return secondary(palette);
}

QString serverTileValue(Status status)
{
    switch (status) {
    case Status::idle:
        return QCoreApplication::translate("StatusPresentation", "Stopped");
    case Status::starting:
        return QCoreApplication::translate("StatusPresentation", "Starting");
    case Status::advertising:
        return QCoreApplication::translate("StatusPresentation", "Running");
    case Status::error:
        return QCoreApplication::translate("StatusPresentation", "Error");
    }
    return {};
}

QColor serverTileColor(Status status, const QPalette& palette)
{
    if (status == Status::advertising)
        return green();
    if (status == Status::error)
        return red();
    return secondary(palette);
}

RelayState relayStateOf(const ConnectionManager& connectionManager)
{
    if (!connectionManager.relayClient())
        return RelayState::notConfigured;
    return connectionManager.isRelayRegistered() ? RelayState::connected : RelayState::disconnected;
}

QString relayTileCaption()
{
    return QCoreApplication::translate("StatusPresentation", "Relay");
}

QString relayTileValue(RelayState state)
{
    switch (state) {
    case RelayState::notConfigured:
        return QCoreApplication::translate("StatusPresentation", "Not configured");
    case RelayState::disconnected:
        return QCoreApplication::translate("StatusPresentation", "Disconnected");
    case RelayState::connected:
        return QCoreApplication::translate("StatusPresentation", "Connected");
    }
    return {};
}

QColor relayTileColor(RelayState state, const QPalette& palette)
{
    return state == RelayState::connected ? green() : secondary(palette);
}

QString deviceCountText(int count)
{
    return count == 1 ? QCoreApplication::translate("StatusPresentation", "%1 device").arg(count)
                      : QCoreApplication::translate("StatusPresentation", "%1 devices").arg(count);
}

QString sessionCountText(int count)
{
    // The count as it is, whatever the number ("1 Sessions").
    return QCoreApplication::translate("StatusPresentation", "%1 Sessions").arg(count);
}

QUrl agentsGuide()
{
    const QString path = QCoreApplication::applicationDirPath() + u"/../share/doc/tovan-server/agents.md"_s;
    const QFileInfo guide(path);
    return guide.isFile() ? QUrl::fromLocalFile(guide.canonicalFilePath()) : QUrl();
}

QString keepAwakeUnavailableText()
{
    return QCoreApplication::translate("StatusPresentation",
                                       "This system cannot be kept awake: it has no login manager (logind) to ask.");
}

QString updatesWithoutFeedText(InstalledFrom from)
{
    if (from == InstalledFrom::package)
        return QCoreApplication::translate("StatusPresentation",
                                           "Tovan is updated with the rest of this computer’s software: by its "
                                           "software updates, or by sudo apt upgrade.");
    return QCoreApplication::translate("StatusPresentation",
                                       "This copy of Tovan was built from source. To update it, run git pull in its "
                                       "folder and build it again.");
}

QIcon dot(const QColor& color)
{
    QIcon icon;
    for (const int size : { 16, 32, 64 }) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        const qreal diameter = size * 0.5;
        painter.drawEllipse(QRectF((size - diameter) / 2, (size - diameter) / 2, diameter, diameter));
        painter.end();
        icon.addPixmap(pixmap);
        // The status entry is disabled, and its colour is what it says.
        icon.addPixmap(pixmap, QIcon::Disabled);
    }
    return icon;
}

} // namespace tovan::presentation
