#include "StatusPresentation.h"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>

#include <utility>

using namespace Qt::StringLiterals;

namespace tovan::presentation {

namespace {

struct SymbolSource {
    QStringView name;
    QStringView themeIcon;
    QStringView glyph;
};

// Freedesktop icon names for the design's symbols, with a glyph for themes without them.
constexpr SymbolSource symbolSources[] = {
    { u"infinity", u"", u"∞" },
    { u"network", u"network-workgroup", u"⇆" },
    { u"house", u"go-home", u"⌂" },
    { u"heart.text.square", u"utilities-system-monitor", u"♥" },
    { u"gearshape", u"preferences-system", u"⚙" },
    { u"gear", u"preferences-system", u"⚙" },
    { u"plus", u"list-add", u"+" },
    { u"iphone", u"phone", u"☐" },
    { u"iphone.slash", u"phone", u"∅" },
    { u"minus.circle", u"list-remove", u"⊖" },
    { u"wifi.slash", u"network-wireless-offline", u"⊘" },
    { u"checkmark.circle.fill", u"emblem-ok", u"✓" },
    { u"checkmark", u"object-select", u"✓" },
    { u"xmark.circle.fill", u"window-close", u"✕" },
    { u"chevron.left", u"go-previous", u"‹" },
    { u"bubble.left.and.bubble.right", u"internet-chat", u"❝" },
    { u"terminal", u"utilities-terminal", u"›_" },
    { u"cube.fill", u"package-x-generic", u"■" },
    { u"sparkles", u"starred", u"✦" },
    { u"menubar.rectangle", u"video-display", u"▭" },
    { u"link.circle", u"insert-link", u"∞" },
    { u"antenna.radiowaves.left.and.right", u"network-wireless", u"((·))" },
    { u"lock.shield", u"security-high", u"⛨" },
    { u"dot.radiowaves.left.and.right", u"network-transmit-receive", u"·))" },
    { u"power.circle", u"system-shutdown", u"⏻" },
    { u"moon.zzz", u"weather-clear-night", u"☾" },
    { u"bolt.circle", u"battery-full-charging", u"⚡" },
    { u"app.badge.checkmark", u"system-software-update", u"✓" },
    { u"arrow.down.circle", u"go-down", u"↓" },
    { u"star.circle", u"starred", u"★" },
};

QIcon glyphIcon(const QString& glyph, const QColor& tint)
{
    QIcon icon;
    for (const int size : { 16, 24, 32, 48, 64, 96 }) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::TextAntialiasing);
        QFont font = QGuiApplication::font();
        font.setPixelSize(glyph.size() > 2 ? size * 2 / 5 : size * 3 / 4);
        painter.setFont(font);
        painter.setPen(tint);
        painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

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
        return u"Tovan is stopped"_s;
    case Status::starting:
        return u"Tovan is starting…"_s;
    case Status::advertising:
        return u"Tovan is running"_s;
    case Status::error:
        return u"Tovan has stopped"_s;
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
        return u"Stopped"_s;
    case Status::starting:
        return u"Starting"_s;
    case Status::advertising:
        return u"Running"_s;
    case Status::error:
        return u"Error"_s;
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

QString deviceCountText(int count)
{
    return QString::number(count) + (count == 1 ? u" device"_s : u" devices"_s);
}

QString sessionCountText(int count)
{
    return QString::number(count) + u" Sessions"_s;
}

QIcon symbol(const QString& name, const QColor& tint)
{
    for (const auto& source : symbolSources) {
        if (source.name != name)
            continue;
        if (!source.themeIcon.isEmpty() && QIcon::hasThemeIcon(source.themeIcon.toString()))
            return QIcon::fromTheme(source.themeIcon.toString());
        return glyphIcon(source.glyph.toString(), tint);
    }
    return glyphIcon(u"•"_s, tint);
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
