#pragma once

#include <QObject>

#include <memory>

namespace tovan {

class AppDelegate;
class AppState;
class DashboardWindow;
class TrayMenu;

// The desktop application's windows (tray menu and dashboard with its setup and pairing
// window), bound to the delegate: what the delegate holds is shown, and what the user
// does goes back to it. Child of the delegate, so it goes before the parts it shows.
class DesktopInterface : public QObject {
    Q_OBJECT

public:
    explicit DesktopInterface(AppDelegate& delegate);
    ~DesktopInterface() override;

private:
    void reportUpdateCheck(bool updateAvailable, const QString& errorMessage);

    AppDelegate& m_delegate;
    AppState* m_state;
    TrayMenu* m_tray;
    std::unique_ptr<DashboardWindow> m_dashboard;
};

} // namespace tovan
