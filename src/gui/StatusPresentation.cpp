#include "StatusPresentation.h"

#include "InterfaceLogging.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QtMath>

#include <cstdlib>
#include <optional>
#include <utility>

using namespace Qt::StringLiterals;

namespace tovan::presentation {

namespace {

// Picked from the theme in this order; the first is how GNOME and KDE name the single-colour form.
QString themeName(const QString& name, bool symbolic)
{
    return symbolic ? name + u"-symbolic"_s : name;
}

QString builtInPath(const QString& name)
{
    return u":/icons/"_s + name + u".svg"_s;
}

QIcon themeIcon(const QString& name)
{
    for (const bool symbolic : { true, false }) {
        const QString candidate = themeName(name, symbolic);
        if (QIcon::hasThemeIcon(candidate))
            return QIcon::fromTheme(candidate);
    }
    return {};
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

// Symbolic icons are drawn in one colour (with varying opacity); full-colour ones are not.
bool isSingleColour(const QImage& image)
{
    std::optional<QColor> first;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 160)
                continue;
            if (!first) {
                first = pixel;
                continue;
            }
            const int distance = std::abs(pixel.red() - first->red()) + std::abs(pixel.green() - first->green())
                + std::abs(pixel.blue() - first->blue());
            if (distance > 60)
                return false;
        }
    }
    return true;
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

QPixmap iconPixmap(const QString& name, int size, qreal ratio, const QColor& tint, bool dimmed)
{
    const int pixels = qCeil(size * ratio);
    QImage image;
    bool recolour = true;
    if (const QIcon themed = themeIcon(name); !themed.isNull()) {
        image
            = themed.pixmap(QSize(pixels, pixels), 1.0).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        recolour = isSingleColour(image);
        if (!recolour && dimmed)
            image = themed.pixmap(QSize(pixels, pixels), 1.0, QIcon::Disabled).toImage();
    } else {
        image = renderBuiltIn(name, pixels);
    }
    if (image.isNull())
        qCWarning(lcInterface, "No drawing for the icon %s", qUtf8Printable(name));
    else if (recolour)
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
            icon.addPixmap(iconPixmap(name, size, ratio, disabled, true), QIcon::Disabled);
        }
    }
    return icon;
}

QIcon applicationIcon()
{
    const QIcon installed = QIcon::fromTheme(u"dev.tovan.server"_s);
    return installed.isNull() ? QIcon(u":/icons/dev.tovan.server.svg"_s) : installed;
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
