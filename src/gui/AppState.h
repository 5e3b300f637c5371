#pragma once

#include <QObject>
#include <QString>

namespace tovan {

// What the interface shows, shared by the tray menu and the dashboard window: the tab of
// the dashboard, whether the pairing window is open and whether the window shows the
// first-run setup instead of the tabs. Lives as long as the application. Main thread.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(SidebarTab selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(bool showPairingModal READ showPairingModal WRITE setShowPairingModal NOTIFY showPairingModalChanged)
    Q_PROPERTY(bool showServerSetup READ showServerSetup WRITE setShowServerSetup NOTIFY showServerSetupChanged)

public:
    enum class SidebarTab { overview, health, settings };
    Q_ENUM(SidebarTab)

    explicit AppState(QObject* parent = nullptr);

    // "overview", "health", "settings": the names analytics records.
    static QString rawValue(SidebarTab tab);

    SidebarTab selectedTab() const { return m_selectedTab; }
    bool showPairingModal() const { return m_showPairingModal; }
    bool showServerSetup() const { return m_showServerSetup; }

    void setSelectedTab(SidebarTab tab);
    void setShowPairingModal(bool show);
    void setShowServerSetup(bool show);

Q_SIGNALS:
    void selectedTabChanged(tovan::AppState::SidebarTab tab);
    void showPairingModalChanged(bool show);
    void showServerSetupChanged(bool show);

private:
    SidebarTab m_selectedTab = SidebarTab::overview;
    bool m_showPairingModal = false;
    bool m_showServerSetup = false;
};

} // namespace tovan
