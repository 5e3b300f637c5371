/*
 * Implements the small widgets the tabs are built from: a pulsing dot, a tinted symbol, a status
 * card, a switch row, a label shortened in the middle, a vertical scroll area and a few helpers.
 * The card hands its tint on to both its symbol and its dot. Symbols carry their colour in the
 * pixmap, so a change of palette or enabled state renders them again. The shortened label keeps
 * the measure of its whole text and compares its width with it whenever it is resized.
 */
#include "InterfaceWidgets.h"

#include "StatusPresentation.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

namespace tovan {

PulsingStatusIndicator::PulsingStatusIndicator(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(12, 12);
    // A reversing 1.2-second ease-in-out: there and back in 2.4 seconds.
    m_pulse.setDuration(2400);
    // The animated value is the dot's opacity: full, down to 0.3 at half time and back to full, so
    // that one loop joins the next without a jump.
    m_pulse.setStartValue(1.0);
    m_pulse.setKeyValueAt(0.5, 0.3);
    m_pulse.setEndValue(1.0);
    m_pulse.setEasingCurve(QEasingCurve::InOutQuad);
    m_pulse.setLoopCount(-1);
    connect(&m_pulse, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void PulsingStatusIndicator::setColor(const QColor& color)
{
    m_color = color;
    update();
}

void PulsingStatusIndicator::setOnline(bool online)
{
    if (online && !isPulsing())
        m_pulse.start();
    else if (!online && isPulsing())
        m_pulse.stop();
    // A stopped animation sends no more values, so without this repaint the dot would keep the
    // faded colour of its last step.
    update();
}

void PulsingStatusIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor color = m_color;
    if (isPulsing())
        color.setAlphaF(float(m_pulse.currentValue().toReal()));
    painter.setBrush(color);
    // An 8-pixel circle with a margin of 2 on each side fills the fixed 12 by 12 widget.
    painter.drawEllipse(QRectF(2, 2, 8, 8));
}

SymbolLabel::SymbolLabel(QString name, int size, QWidget* parent)
    : QLabel(parent)
    , m_name(std::move(name))
    , m_size(size)
{
    setFixedSize(size, size);
    redraw();
}

void SymbolLabel::setTint(const QColor& tint)
{
    if (m_tint == tint)
        return;
    m_tint = tint;
    redraw();
}

void SymbolLabel::setSymbol(const QString& name)
{
    if (m_name == name)
        return;
    m_name = name;
    redraw();
}

void SymbolLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange)
        redraw();
}

void SymbolLabel::redraw()
{
    // Without a tint the symbol takes the text colour. A disabled label ignores even a tint that
    // was set and uses the palette's disabled text colour.
    const QColor tint = m_tint.isValid() ? m_tint : palette().color(QPalette::WindowText);
    setPixmap(presentation::iconPixmap(m_name, m_size, devicePixelRatioF(),
                                       isEnabled() ? tint : palette().color(QPalette::Disabled, QPalette::WindowText)));
}

StatusTile::StatusTile(const QString& symbol, const QString& caption, bool withIndicator, QWidget* parent)
    : QPushButton(parent)
    , m_symbol(new SymbolLabel(symbol, 28, this))
    , m_value(new QLabel(this))
{
    setFlat(true);
    setMinimumHeight(96);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(m_symbol);
    top->addStretch();
    if (withIndicator) {
        m_indicator = new PulsingStatusIndicator(this);
        top->addWidget(m_indicator);
    }
    layout->addLayout(top);
    layout->addWidget(makeSecondaryLabel(caption, this));
    // Screen readers hear the caption and the value, as the eye reads them.
    setAccessibleName(caption);
    QFont font = m_value->font();
    // A 10-point font becomes 13 points.
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setBold(true);
    m_value->setFont(font);
    layout->addWidget(m_value);
    // A press or hover over a child must count as one on the card itself. This has to come after
    // all the children are made, since findChildren sees only those that exist already.
    for (QWidget* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(QStringLiteral("QPushButton { border: 1px solid palette(mid); border-radius: 10px;"
                                 " background: palette(base); text-align: left; }"
                                 "QPushButton:hover { border-color: palette(highlight); }"));
}

void StatusTile::setValue(const QString& value)
{
    m_value->setText(value);
    setAccessibleDescription(value);
}

QSize StatusTile::sizeHint() const
{
    // The zero width leaves the layout's own width as it is; only the height is raised, to at
    // least 96.
    return layout()->sizeHint().expandedTo(QSize(0, minimumHeight()));
}

QSize StatusTile::minimumSizeHint() const
{
    return layout()->minimumSize().expandedTo(QSize(0, minimumHeight()));
}

void StatusTile::setTint(const QColor& tint)
{
    // The symbol is always tinted; a card made without an indicator has nothing else to colour.
    m_symbol->setTint(tint);
    if (m_indicator)
        m_indicator->setColor(tint);
}

void StatusTile::setOnline(bool online)
{
    if (m_indicator)
        m_indicator->setOnline(online);
}

SettingsRow::SettingsRow(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent)
    , m_switch(new QCheckBox(this))
{
    auto* layout = new QHBoxLayout(this);
    auto* texts = new QVBoxLayout;
    auto* titleLabel = new QLabel(title, this);
    texts->addWidget(titleLabel);
    m_normalSubtitle = subtitle;
    m_subtitle = makeSecondaryLabel(subtitle, this);
    m_subtitle->setWordWrap(true);
    m_subtitle->setVisible(!subtitle.isEmpty());
    texts->addWidget(m_subtitle);
    layout->addLayout(texts, 1);
    m_switch->setAccessibleName(title);
    titleLabel->setBuddy(m_switch);
    layout->addWidget(m_switch, 0, Qt::AlignVCenter);
    // Slots run in the order they were connected: the change is reported first, so a reason set
    // directly by a listener is already in place when the availability is worked out.
    connect(m_switch, &QCheckBox::toggled, this, &SettingsRow::toggledByUser);
    connect(m_switch, &QCheckBox::toggled, this, &SettingsRow::refreshAvailability);
}

void SettingsRow::setOn(bool on)
{
    // The blocker silences both connections made in the constructor, which is why the availability
    // has to be refreshed by hand below.
    const QSignalBlocker quiet(m_switch);
    m_switch->setChecked(on);
    refreshAvailability();
}

void SettingsRow::setUnavailable(const QString& reason)
{
    m_unavailableReason = reason;
    refreshAvailability();
}

QString SettingsRow::subtitle() const
{
    return m_subtitle->text();
}

void SettingsRow::refreshAvailability()
{
    const bool unavailable = !m_unavailableReason.isEmpty();
    const QString text = unavailable ? m_unavailableReason : m_normalSubtitle;
    m_subtitle->setText(text);
    m_subtitle->setVisible(!text.isEmpty());
    // With a reason set, a switch that is on stays enabled so that it can be turned off. Turning
    // it off brings control back here through the toggled signal, and the switch is then disabled.
    m_switch->setEnabled(!unavailable || m_switch->isChecked());
}

bool SettingsRow::isOn() const
{
    return m_switch->isChecked();
}

ElidedLabel::ElidedLabel(QString text, QWidget* parent)
    : QLabel(parent)
    , m_fullText(std::move(text))
{
    setToolTip(m_fullText);
    // The layout may make the label narrower than its size hint but not wider.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    auto* copy = new QAction(tr("Copy"), this);
    copy->setShortcut(QKeySequence::Copy);
    // The shortcut works only while this label has the focus, so several such labels in one window
    // do not compete for it. The click focus set below is what lets a person choose the label.
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, [this] { QApplication::clipboard()->setText(m_fullText); });
    addAction(copy);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    setFocusPolicy(Qt::ClickFocus);
    measure();
}

// Leaves the whole text in the label, so a label that already has its size needs elide()
// afterwards; after construction the first resize does that.
void ElidedLabel::measure()
{
    // QLabel's own measure of the whole text, with its frame, margins and any style sheet's
    // padding and border; what it adds around the text is the same for a shortened one.
    QLabel::setText(m_fullText);
    m_fullWidth = QLabel::sizeHint().width();
    // If the whole label asks for 260 pixels and its text takes 240, the 20 left over are frame,
    // margins and padding.
    m_chrome = std::max(0, m_fullWidth - fontMetrics().horizontalAdvance(m_fullText));
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const
{
    // The stored width is used because the base class would measure the shortened text, and the
    // label would then never ask for its full room again.
    return { m_fullWidth, QLabel::sizeHint().height() };
}

// Up to 12 characters the text is kept whole. One of 13, such as ABCDEFGHIJKLM, is measured as
// ABCDEF…IJKLM, which is 12 characters.
QSize ElidedLabel::minimumSizeHint() const
{
    // Enough to tell identifiers apart: their first and last few characters.
    const QString shortest
        = m_fullText.size() <= 12 ? m_fullText : m_fullText.left(6) + QChar(0x2026) + m_fullText.right(5);
    return { std::min(m_fullWidth, fontMetrics().horizontalAdvance(shortest) + m_chrome),
             QLabel::minimumSizeHint().height() };
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    // A new font or style sheet changes both stored widths, so they are measured again before the
    // text is fitted.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        measure();
        elide();
    }
}

void ElidedLabel::elide()
{
    // With 20 pixels of surroundings, a label 150 wide leaves 130 for the text. A label narrower
    // than its surroundings gets 0, not a negative width.
    const QString shown = width() >= m_fullWidth
        ? m_fullText
        : fontMetrics().elidedText(m_fullText, Qt::ElideMiddle, std::max(width() - m_chrome, 0));
    // Setting a text asks for a new layout, which may resize the label and lead back here; leaving
    // an unchanged text alone ends that circle.
    if (shown != text())
        QLabel::setText(shown);
}

VerticalScrollArea::VerticalScrollArea(QWidget* parent)
    : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // Content that is too wide could not be reached without this bar, so minimumSizeHint() has to
    // ask for enough width.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

QSize VerticalScrollArea::minimumSizeHint() const
{
    const QWidget* content = widget();
    if (!content)
        return QScrollArea::minimumSizeHint();
    // As wide as the content can be drawn, with room for the vertical scroll bar; as low
    // as the scroll bar allows, since the rest scrolls.
    const int scrollBar = verticalScrollBar()->sizeHint().width();
    const int frame = 2 * frameWidth();
    // Content at least 300 wide with a scroll bar of 16 and no frame gives 316. The bar's room is
    // kept even while it is hidden, so its appearing does not squeeze the content.
    return { content->minimumSizeHint().width() + scrollBar + frame, QScrollArea::minimumSizeHint().height() };
}

QSize VerticalScrollArea::sizeHint() const
{
    const QWidget* content = widget();
    if (!content)
        return QScrollArea::sizeHint();
    const int scrollBar = verticalScrollBar()->sizeHint().width();
    const int frame = 2 * frameWidth();
    // Asks for the content's whole size, where QScrollArea would limit its own hint.
    return content->sizeHint() + QSize(scrollBar + frame, frame);
}

bool VerticalScrollArea::eventFilter(QObject* watched, QEvent* event)
{
    // Rows added or removed change how wide the content must be: the window hears of it.
    if (watched == widget() && event->type() == QEvent::LayoutRequest)
        updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

QLabel* makeSecondaryLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // A palette role, unlike a fixed colour, follows the desktop's light and dark themes.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* makeHeading(const QString& text, int pointSizeDelta, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() + pointSizeDelta);
    font.setBold(true);
    label->setFont(font);
    return label;
}

void showWarning(QWidget* parent, const QString& title, const QString& text)
{
    // Made on the heap because open() returns while the box is still showing; the box deletes
    // itself once closed.
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace tovan
