#include "AppState.h"

namespace tovan {

AppState::AppState(QObject* parent)
    : QObject(parent)
{
}

QString AppState::rawValue(SidebarTab tab)
{
    switch (tab) {
    case SidebarTab::overview:
        return QStringLiteral("overview");
    case SidebarTab::health:
        return QStringLiteral("health");
    case SidebarTab::settings:
        return QStringLiteral("settings");
    }
    return QStringLiteral("overview");
}

void AppState::setSelectedTab(SidebarTab tab)
{
    if (m_selectedTab == tab)
        return;
    m_selectedTab = tab;
    Q_EMIT selectedTabChanged(tab);
}

void AppState::setShowPairingModal(bool show)
{
    if (m_showPairingModal == show)
        return;
    m_showPairingModal = show;
    Q_EMIT showPairingModalChanged(show);
}

void AppState::setShowServerSetup(bool show)
{
    if (m_showServerSetup == show)
        return;
    m_showServerSetup = show;
    Q_EMIT showServerSetupChanged(show);
}

} // namespace tovan
