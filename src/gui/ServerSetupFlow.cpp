#include "ServerSetupFlow.h"

#include "InterfaceWidgets.h"
#include "StatusPresentation.h"
#include "server/ConnectionManager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace tovan {

namespace {

constexpr int stepCount = 5;

// The desktop's firewall tool, if one is installed (firewalld's, then ufw's).
QString firewallSettingsProgram()
{
    for (const QString& name : { u"firewall-config"_s, u"gufw"_s }) {
        const QString path = QStandardPaths::findExecutable(name);
        if (!path.isEmpty())
            return path;
    }
    return {};
}

QString updatesText(const QString& host)
{
    if (host.isEmpty())
        return u"Tovan can check for updates in the background. You’ll be prompted before anything is installed."_s;
    return u"Tovan can check "_s + host
        + u" for updates in the background. You’ll be prompted before anything is installed."_s;
}

} // namespace

StepIllustration::StepIllustration(const QStringList& symbols, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->addStretch();
    for (const QString& name : symbols) {
        auto* symbol = new SymbolLabel(name, 56, this);
        m_symbols.push_back(symbol);
        layout->addWidget(symbol);
    }
    layout->addStretch();
    m_timer.setSingleShot(true);
    m_timer.setInterval(2s);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        const int phases = m_symbols.size() > 1 ? int(m_symbols.size()) : 2;
        m_phase = (m_phase + 1) % phases;
        showPhase();
        m_timer.start();
    });
    showPhase();
}

void StepIllustration::setActive(bool active)
{
    if (active) {
        if (!m_timer.isActive())
            m_timer.start();
        return;
    }
    m_timer.stop();
    m_phase = 0;
    showPhase();
}

void StepIllustration::showPhase()
{
    for (std::size_t i = 0; i < m_symbols.size(); ++i) {
        const bool highlighted = int(i) == m_phase;
        m_symbols[i]->setTint(highlighted ? palette().color(QPalette::Highlight) : presentation::secondary(palette()));
    }
}

ServerSetupFlow::ServerSetupFlow(ConnectionManager& connectionManager, InterfaceAnalytics analytics, QWidget* parent)
    : QWidget(parent)
    , m_connectionManager(&connectionManager)
    , m_analytics(std::move(analytics))
    , m_back(new QToolButton(this))
    , m_pages(new QStackedWidget(this))
{
    auto* layout = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    m_back->setObjectName(u"backButton"_s);
    m_back->setAutoRaise(true);
    m_back->setIcon(presentation::symbol(u"chevron.left"_s, palette().color(QPalette::ButtonText)));
    m_back->setToolTip(u"Back"_s);
    m_back->setAccessibleName(u"Back"_s);
    connect(m_back, &QToolButton::clicked, this, &ServerSetupFlow::goBack);
    // The back button keeps its room when hidden, so the step marks do not jump.
    QSizePolicy keepRoom = m_back->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    m_back->setSizePolicy(keepRoom);
    header->addWidget(m_back);
    header->addStretch();
    for (int number = 1; number <= stepCount; ++number) {
        auto* mark = new QLabel(QString::number(number), this);
        mark->setAlignment(Qt::AlignCenter);
        mark->setFixedSize(26, 26);
        m_marks.push_back(mark);
        header->addWidget(mark);
    }
    header->addStretch();
    header->addSpacing(m_back->sizeHint().width());
    layout->addLayout(header);
    layout->addWidget(m_pages, 1);

    // welcome
    QWidget* welcome = makeStep(Step::welcome, u"Tovan lives in your system tray"_s,
                                u"This computer is the secure bridge for Tovan on your phone. Traffic is encrypted; "
                                u"your projects stay here."_s,
                                { u"menubar.rectangle"_s, u"iphone"_s, u"link.circle"_s });
    auto* toNetwork = new QPushButton(u"Continue"_s, welcome);
    toNetwork->setDefault(true);
    connect(toNetwork, &QPushButton::clicked, this, [this] { goTo(Step::network); });
    auto* skip = new QPushButton(u"Skip for now"_s, welcome);
    skip->setFlat(true);
    connect(skip, &QPushButton::clicked, this, &ServerSetupFlow::setupSkipped);
    welcome->layout()->addWidget(toNetwork);
    welcome->layout()->addWidget(skip);

    // network
    QWidget* network
        = makeStep(Step::network, u"Allow Tovan on your network"_s,
                   u"Tovan listens for your devices on this computer (TLS). A firewall may block incoming "
                   u"connections — allow them so pairing works on Wi‑Fi."_s,
                   { u"antenna.radiowaves.left.and.right"_s, u"lock.shield"_s, u"dot.radiowaves.left.and.right"_s });
    auto* listen = new QPushButton(u"Start listening"_s, network);
    listen->setDefault(true);
    connect(listen, &QPushButton::clicked, this, [this] {
        if (m_connectionManager)
            m_connectionManager->start();
        goTo(Step::availability);
    });
    network->layout()->addWidget(listen);
    // Linux has no one firewall pane to link to: offer the desktop's firewall tool when
    // there is one, and no button that would do nothing.
    if (const QString program = firewallSettingsProgram(); !program.isEmpty()) {
        auto* firewall = new QPushButton(presentation::symbol(u"gear"_s, palette().color(QPalette::ButtonText)),
                                         u"Open Firewall settings"_s, network);
        firewall->setFlat(true);
        connect(firewall, &QPushButton::clicked, this, [program] { QProcess::startDetached(program, {}); });
        network->layout()->addWidget(firewall);
    }

    // availability
    QWidget* availability = makeStep(Step::availability, u"Stay available"_s,
                                     u"Launch at login keeps Tovan ready after you sign in. Keep awake optionally "
                                     u"prevents sleep while the server is running — handy for long sessions."_s,
                                     { u"power.circle"_s, u"moon.zzz"_s, u"bolt.circle"_s });
    m_launchAtLogin = new SettingsRow(u"Launch at login"_s,
                                      u"Tovan is added to your desktop’s autostart applications."_s, availability);
    m_keepAwake = new SettingsRow(u"Keep the computer awake while Tovan is running"_s,
                                  u"Only applies when the server is active and this option is on."_s, availability);
    connect(m_launchAtLogin, &SettingsRow::toggledByUser, this, &ServerSetupFlow::launchAtLoginToggled);
    connect(m_keepAwake, &SettingsRow::toggledByUser, this, &ServerSetupFlow::keepAwakeToggled);
    availability->layout()->addWidget(m_launchAtLogin);
    availability->layout()->addWidget(m_keepAwake);
    auto* toUpdates = new QPushButton(u"Continue"_s, availability);
    toUpdates->setDefault(true);
    connect(toUpdates, &QPushButton::clicked, this, [this] { goTo(Step::updates); });
    availability->layout()->addWidget(toUpdates);

    // updates
    QWidget* updates = makeStep(Step::updates, u"Stay up to date"_s, updatesText(QString()),
                                { u"app.badge.checkmark"_s, u"arrow.down.circle"_s, u"star.circle"_s });
    m_updatesText = updates->findChild<QLabel*>(u"stepText"_s);
    auto* enable = new QPushButton(u"Enable update checks"_s, updates);
    enable->setDefault(true);
    connect(enable, &QPushButton::clicked, this, [this] { goTo(Step::done); });
    updates->layout()->addWidget(enable);

    // done
    QWidget* done = makeStep(Step::done, u"You’re all set"_s,
                             u"Tovan is running from the system tray. Open the dashboard anytime to pair your phone "
                             u"or check status."_s,
                             { u"checkmark"_s });
    auto* open = new QPushButton(u"Open dashboard"_s, done);
    open->setDefault(true);
    connect(open, &QPushButton::clicked, this, &ServerSetupFlow::setupFinished);
    done->layout()->addWidget(open);

    for (QWidget* page : { welcome, network, availability, updates, done }) {
        static_cast<QVBoxLayout*>(page->layout())->addStretch();
        m_pages->addWidget(page);
    }
    refresh();
}

QWidget* ServerSetupFlow::makeStep(Step step, const QString& title, const QString& text, const QStringList& symbols)
{
    auto* page = new QWidget(m_pages);
    page->setObjectName(rawValue(step));
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(12);
    layout->addStretch();
    auto* illustration = new StepIllustration(symbols, page);
    m_illustrations.push_back(illustration);
    layout->addWidget(illustration);
    QLabel* titleLabel = makeHeading(title, 6, page);
    titleLabel->setObjectName(u"stepTitle"_s);
    titleLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(titleLabel);
    auto* textLabel = new QLabel(text, page);
    textLabel->setObjectName(u"stepText"_s);
    textLabel->setAlignment(Qt::AlignCenter);
    textLabel->setWordWrap(true);
    layout->addWidget(textLabel);
    return page;
}

QString ServerSetupFlow::rawValue(Step step)
{
    switch (step) {
    case Step::welcome:
        return u"welcome"_s;
    case Step::network:
        return u"network"_s;
    case Step::availability:
        return u"availability"_s;
    case Step::updates:
        return u"updates"_s;
    case Step::done:
        return u"done"_s;
    }
    return {};
}

bool ServerSetupFlow::hasBackButton() const
{
    return !m_back->isHidden();
}

QString ServerSetupFlow::title() const
{
    return m_pages->currentWidget()->findChild<QLabel*>(u"stepTitle"_s)->text();
}

QString ServerSetupFlow::text() const
{
    return m_pages->currentWidget()->findChild<QLabel*>(u"stepText"_s)->text();
}

QList<QPushButton*> ServerSetupFlow::buttons() const
{
    return m_pages->currentWidget()->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
}

void ServerSetupFlow::restart()
{
    goTo(Step::welcome);
}

void ServerSetupFlow::setLaunchAtLogin(bool on)
{
    m_launchAtLogin->setOn(on);
}

void ServerSetupFlow::setKeepAwake(bool on)
{
    m_keepAwake->setOn(on);
}

void ServerSetupFlow::setUpdateSiteHost(const QString& host)
{
    m_updateSiteHost = host;
    m_updatesText->setText(updatesText(host));
}

void ServerSetupFlow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_analytics.trackScreen(u"ServerSetup"_s);
    m_analytics.track(u"server_setup_step_viewed"_s, { { u"step"_s, rawValue(m_step) } });
    refresh();
}

void ServerSetupFlow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    for (StepIllustration* illustration : m_illustrations)
        illustration->setActive(false);
}

void ServerSetupFlow::goTo(Step step)
{
    if (m_step == step)
        return;
    m_step = step;
    if (isVisible())
        m_analytics.track(u"server_setup_step_viewed"_s, { { u"step"_s, rawValue(step) } });
    refresh();
}

void ServerSetupFlow::goBack()
{
    switch (m_step) {
    case Step::network:
        goTo(Step::welcome);
        break;
    case Step::availability:
        goTo(Step::network);
        break;
    case Step::updates:
        goTo(Step::availability);
        break;
    case Step::welcome:
    case Step::done:
        break;
    }
}

void ServerSetupFlow::refresh()
{
    const int index = int(m_step);
    m_pages->setCurrentIndex(index);
    m_back->setVisible(m_step == Step::network || m_step == Step::availability || m_step == Step::updates);
    for (int i = 0; i < stepCount; ++i) {
        const bool current = i == index;
        m_marks[std::size_t(i)]->setStyleSheet(
            current ? u"QLabel { border-radius: 13px; background: palette(highlight); color: palette(highlighted-text);"
                      u" font-weight: bold; }"_s
                    : u"QLabel { border-radius: 13px; border: 1px solid palette(mid); }"_s);
    }
    for (int i = 0; i < stepCount; ++i)
        m_illustrations[std::size_t(i)]->setActive(isVisible() && i == index);
}

} // namespace tovan
