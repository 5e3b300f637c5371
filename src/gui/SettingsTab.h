#pragma once

#include "InterfaceAnalytics.h"

#include <QWidget>

namespace tovan {

class SettingsRow;

// The two availability switches. Their stored values belong to the application: it sets
// them here and hears the user's changes through the signals.
class SettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit SettingsTab(InterfaceAnalytics analytics, QWidget* parent = nullptr);

    SettingsRow* launchAtLoginRow() const { return m_launchAtLogin; }
    SettingsRow* keepAwakeRow() const { return m_keepAwake; }

public Q_SLOTS:
    void setLaunchAtLogin(bool on);
    void setKeepAwake(bool on);
    // False once the system refused to keep the computer awake (no logind, say).
    void setKeepAwakeAvailable(bool available);

Q_SIGNALS:
    void launchAtLoginToggled(bool on);
    void keepAwakeToggled(bool on);

protected:
    void showEvent(QShowEvent* event) override;

private:
    const InterfaceAnalytics m_analytics;
    SettingsRow* m_launchAtLogin;
    SettingsRow* m_keepAwake;
};

} // namespace tovan
