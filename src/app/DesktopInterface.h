#pragma once

#include "platform/UpdateChecker.h"

#include <QObject>

#include <memory>

namespace tovan {

class DesktopHost;
class AppState;
class DashboardWindow;
class TrayMenu;

// The desktop application's windows (tray menu and dashboard with its setup and pairing
// window), bound to the host: what the host holds is shown, and what the user
// does goes back to it. Child of the host, so it goes before the parts it shows.
class DesktopInterface : public QObject {
    Q_OBJECT

public:
    explicit DesktopInterface(DesktopHost& host);
    ~DesktopInterface() override;

private:
    void reportUpdateCheck(UpdateChecker::CheckOutcome outcome, const QString& detail);

    DesktopHost& m_host;
    AppState* m_state;
    TrayMenu* m_tray;
    std::unique_ptr<DashboardWindow> m_dashboard;
};

} // namespace tovan
