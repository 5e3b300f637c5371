#pragma once

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVariantAnimation>
#include <QWidget>

class QCheckBox;

namespace tovan {

// An 8-point dot in a status colour that pulses while `online`.
class PulsingStatusIndicator : public QWidget {
    Q_OBJECT
public:
    explicit PulsingStatusIndicator(QWidget* parent = nullptr);

    void setColor(const QColor& color);
    void setOnline(bool online);
    bool isPulsing() const { return m_pulse.state() == QAbstractAnimation::Running; }
    QSize sizeHint() const override { return { 12, 12 }; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
    QVariantAnimation m_pulse;
};

// A design symbol drawn at `size` device-independent pixels; sharp on high-DPI screens,
// since icons render at the screen's ratio.
class SymbolLabel : public QLabel {
    Q_OBJECT
public:
    SymbolLabel(QString name, int size, QWidget* parent = nullptr);

    void setTint(const QColor& tint);
    void setSymbol(const QString& name);
    const QString& symbolName() const { return m_name; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void redraw();
    QString m_name;
    int m_size;
    QColor m_tint;
};

// A card showing a symbol, a caption, a value and a status dot; pressing it is a button.
class StatusTile : public QPushButton {
    Q_OBJECT
public:
    StatusTile(const QString& symbol, const QString& caption, bool withIndicator, QWidget* parent = nullptr);

    void setValue(const QString& value);
    QString value() const { return m_value->text(); }
    void setTint(const QColor& tint);
    void setOnline(bool online);
    // A button sizes itself by its own text; a tile by what it holds.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    SymbolLabel* m_symbol;
    QLabel* m_value;
    PulsingStatusIndicator* m_indicator = nullptr;
};

// A title, a subtitle and a switch.
class SettingsRow : public QWidget {
    Q_OBJECT
public:
    SettingsRow(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    // Shows `on` without reporting it as the user's change.
    void setOn(bool on);
    bool isOn() const;
    QCheckBox* toggle() const { return m_switch; }
    // A setting that cannot work here says why in place of its subtitle; it can still be
    // turned off, not on. An empty reason makes it available again.
    void setUnavailable(const QString& reason);
    QString subtitle() const;

Q_SIGNALS:
    void toggledByUser(bool on);

private:
    void refreshAvailability();

    QCheckBox* m_switch;
    QLabel* m_subtitle = nullptr;
    QString m_normalSubtitle;
    QString m_unavailableReason;
};

// Text that may be longer than the room it gets, such as a device identifier: shortened in
// the middle to fit ("8C2F41D7…2E9A4F61"), whole in its tooltip, and copied whole by its
// context menu's "Copy". It asks for room for its whole text but makes do with little.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QString text, QWidget* parent = nullptr);

    const QString& fullText() const { return m_fullText; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void measure();
    void elide();

    const QString m_fullText;
    int m_fullWidth = 0;
    int m_chrome = 0;
};

// A scroll area that scrolls only up and down: it is never narrower than what it holds, so
// its content is never cut off at the side and no horizontal scroll bar appears.
class VerticalScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit VerticalScrollArea(QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// A label whose text is a little smaller and dimmer than the body text.
QLabel* makeSecondaryLabel(const QString& text, QWidget* parent);
QLabel* makeHeading(const QString& text, int pointSizeDelta, QWidget* parent);
// A warning that does not block the event loop: the server keeps serving while it shows.
void showWarning(QWidget* parent, const QString& title, const QString& text);

} // namespace tovan
