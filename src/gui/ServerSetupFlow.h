#pragma once

#include "InterfaceAnalytics.h"
#include "platform/UpdateChecker.h"

#include <QDialogButtonBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace tovan {

class ConnectionManager;
class SettingsRow;
class SymbolLabel;

// Three symbols of which one at a time is highlighted, moving on every 2 seconds while its
// step is shown; a single symbol pulses instead.
class StepIllustration : public QWidget {
    Q_OBJECT
public:
    StepIllustration(const QStringList& symbols, QWidget* parent = nullptr);

    void setActive(bool active);
    int phase() const { return m_phase; }

private:
    void showPhase();

    std::vector<SymbolLabel*> m_symbols;
    QTimer m_timer;
    int m_phase = 0;
};

// The first-run setup: five steps that explain the host, start the server, set the two
// availability options and enable update checks. It ends through setupSkipped (first step)
// or setupFinished (last step); the application then records setup as done.
class ServerSetupFlow : public QWidget {
    Q_OBJECT
public:
    enum class Step { welcome, network, availability, updates, done };
    Q_ENUM(Step)

    ServerSetupFlow(ConnectionManager& connectionManager, InterfaceAnalytics analytics, QWidget* parent = nullptr);

    // "welcome", "network", "availability", "updates", "done".
    static QString rawValue(Step step);

    Step step() const { return m_step; }
    bool hasBackButton() const;
    QString title() const;
    QString text() const;
    // The buttons of the step shown, in order.
    QList<QPushButton*> buttons() const;

public Q_SLOTS:
    // Starts again at the first step, as each showing of the flow does.
    void restart();
    void setLaunchAtLogin(bool on);
    void setKeepAwake(bool on);
    // False once the system refused to keep the computer awake (no logind, say).
    void setKeepAwakeAvailable(bool available);
    // Whether the desktop shows a tray, where Tovan lives when it has one; initially whether
    // it has one now.
    void setTrayAvailable(bool available);
    // How this copy gets new versions. With an update feed (`feedHost` names its site) the
    // updates step offers to enable update checks; without one it says how the installation
    // is updated instead, and offers no switch. Initially: no feed, installed as a package.
    void setUpdates(bool feedConfigured, const QString& feedHost, InstalledFrom from);

Q_SIGNALS:
    void setupFinished();
    void setupSkipped();
    void launchAtLoginToggled(bool on);
    void keepAwakeToggled(bool on);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Enter presses the step's main button; Escape goes back a step where there is a way back.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPushButton* addButton(QWidget* page, const QString& text, QDialogButtonBox::ButtonRole role);
    QPushButton* primaryButton() const;
    QWidget* makeStep(Step step, const QString& title, const QString& text, const QStringList& symbols);
    void goTo(Step step);
    void goBack();
    void refresh();

    QPointer<ConnectionManager> m_connectionManager;
    const InterfaceAnalytics m_analytics;
    Step m_step = Step::welcome;
    bool m_trayAvailable;

    QToolButton* m_back;
    std::vector<QLabel*> m_marks;
    QStackedWidget* m_pages;
    std::vector<StepIllustration*> m_illustrations;
    QLabel* m_updatesText = nullptr;
    QPushButton* m_updatesButton = nullptr;
    SettingsRow* m_launchAtLogin = nullptr;
    SettingsRow* m_keepAwake = nullptr;
};

} // namespace tovan
