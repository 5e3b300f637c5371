#include "SettingsTab.h"

#include "InterfaceWidgets.h"
#include "StatusPresentation.h"

#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tovan {

SettingsTab::SettingsTab(InterfaceAnalytics analytics, QWidget* parent)
    : QWidget(parent)
    , m_analytics(std::move(analytics))
    , m_launchAtLogin(new SettingsRow(tr("Launch at login"), tr("Start Tovan when you log in"), this))
    , m_keepAwake(
          new SettingsRow(tr("Keep awake"), tr("Prevent the computer from sleeping while Tovan is running"), this))
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(makeHeading(tr("General"), 2, this));
    layout->addWidget(m_launchAtLogin);
    layout->addWidget(m_keepAwake);
    layout->addStretch();
    connect(m_launchAtLogin, &SettingsRow::toggledByUser, this, &SettingsTab::launchAtLoginToggled);
    connect(m_keepAwake, &SettingsRow::toggledByUser, this, &SettingsTab::keepAwakeToggled);
}

void SettingsTab::setLaunchAtLogin(bool on)
{
    m_launchAtLogin->setOn(on);
}

void SettingsTab::setKeepAwake(bool on)
{
    m_keepAwake->setOn(on);
}

void SettingsTab::setKeepAwakeAvailable(bool available)
{
    m_keepAwake->setUnavailable(available ? QString() : presentation::keepAwakeUnavailableText());
}

void SettingsTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_analytics.trackScreen(u"Settings"_s);
}

} // namespace tovan
