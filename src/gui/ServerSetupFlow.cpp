/*
 * Leads the user through a five-step setup, with m_step deciding what is on screen. Buttons and
 * keys call goTo() or goBack(), which change m_step and let refresh() bring the page, back button,
 * step marks, illustrations and focus into line. The value of a Step is also the index of its
 * page, mark and illustration, so these have to be created in enum order. The two toggles,
 * skipping and finishing leave as signals, while starting the server is a direct call.
 */
#include "ServerSetupFlow.h"

#include "InterfaceWidgets.h"
#include "StatusPresentation.h"
#include "server/ConnectionManager.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace tovan {

namespace {

// Has to equal the number of Step values: refresh() uses it as the bound when it indexes the marks
// and illustrations.
constexpr int stepCount = 5;

// The desktop's firewall tool, if one is installed (firewalld's, then ufw's).
QString firewallSettingsProgram()
{
    // Looked up in PATH, and the first hit wins. If neither is found, the result is empty and the
    // network step gets no firewall button.
    for (const QString& name : { u"firewall-config"_s, u"gufw"_s }) {
        const QString path = QStandardPaths::findExecutable(name);
        if (!path.isEmpty())
            return path;
    }
    return {};
}

// Without a host name the sentence does without one instead of leaving a gap. A free function has
// no tr() of its own, so the class's is named and the texts share its translation context.
QString updatesText(const QString& host)
{
    if (host.isEmpty())
        return ServerSetupFlow::tr(
            "Tovan can check for updates in the background. You’ll be prompted before anything is installed.");
    return ServerSetupFlow::tr(
               "Tovan can check %1 for updates in the background. You’ll be prompted before anything is installed.")
        .arg(host);
}

// Where Tovan lives: the tray where the desktop has one, otherwise its own window.
QString welcomeTitle(bool trayAvailable)
{
    return trayAvailable ? ServerSetupFlow::tr("Tovan lives in your system tray")
                         : ServerSetupFlow::tr("Tovan lives in its dashboard window");
}

QString doneText(bool trayAvailable)
{
    return trayAvailable ? ServerSetupFlow::tr("Tovan is running from the system tray. Open the dashboard anytime to "
                                               "pair your phone or check status.")
                         : ServerSetupFlow::tr("Tovan is running in its dashboard window. Keep it open or minimised, "
                                               "and use it anytime to pair your phone or check status.");
}

} // namespace

// Highlights one symbol at a time and moves on every two seconds while active. The timer is not
// started here; the symbols stand still until setActive(true).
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
    // Each timeout starts the next one at the end of its handler, so a single stop() ends the
    // cycle.
    m_timer.setSingleShot(true);
    m_timer.setInterval(2s);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Three symbols give the phases 0, 1, 2, 0. A single symbol still gets two phases and so
        // blinks: it is highlighted in phase 0, and phase 1 matches no symbol.
        const int phases = m_symbols.size() > 1 ? int(m_symbols.size()) : 2;
        m_phase = (m_phase + 1) % phases;
        showPhase();
        m_timer.start();
    });
    showPhase();
}

// May be called repeatedly: a timer that is already running is left alone, so a further refresh()
// does not delay the next change. Deactivating goes back to the first symbol, where the next
// activation begins.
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

// Builds all steps at once. Each makeStep() call appends an illustration and the loop at the end
// adds the pages, so both must keep the order of Step. The tray is looked up before the texts that
// depend on it; setTrayAvailable() can correct them later.
ServerSetupFlow::ServerSetupFlow(ConnectionManager& connectionManager, InterfaceAnalytics analytics, QWidget* parent)
    : QWidget(parent)
    , m_connectionManager(&connectionManager)
    , m_analytics(std::move(analytics))
    , m_trayAvailable(QSystemTrayIcon::isSystemTrayAvailable())
    , m_back(new QToolButton(this))
    , m_pages(new QStackedWidget(this))
{
    auto* layout = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    m_back->setObjectName(u"backButton"_s);
    m_back->setAutoRaise(true);
    m_back->setIcon(presentation::symbol(u"go-previous"_s, palette().color(QPalette::ButtonText)));
    m_back->setToolTip(tr("Back"));
    m_back->setAccessibleName(tr("Back"));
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
        // The label shows only a number, so assistive tools are given the full "Step 2 of 5".
        mark->setAccessibleName(tr("Step %1 of %2").arg(number).arg(stepCount));
        m_marks.push_back(mark);
        header->addWidget(mark);
    }
    header->addStretch();
    // Balances the back button on the left, so the marks sit in the middle of the header.
    header->addSpacing(m_back->sizeHint().width());
    layout->addLayout(header);
    layout->addWidget(m_pages, 1);

    // welcome
    QWidget* welcome = makeStep(Step::welcome, welcomeTitle(m_trayAvailable),
                                tr("This computer is the secure bridge for Tovan on your phone. Traffic is encrypted; "
                                   "your projects stay here."),
                                { u"video-display"_s, u"phone"_s, u"insert-link"_s });
    QPushButton* toNetwork = addButton(welcome, tr("Continue"), QDialogButtonBox::AcceptRole);
    connect(toNetwork, &QPushButton::clicked, this, [this] { goTo(Step::network); });
    QPushButton* skip = addButton(welcome, tr("Skip for now"), QDialogButtonBox::RejectRole);
    connect(skip, &QPushButton::clicked, this, &ServerSetupFlow::setupSkipped);

    // network
    QWidget* network
        = makeStep(Step::network, tr("Allow Tovan on your network"),
                   tr("Tovan listens for your devices on this computer (TLS). A firewall may block incoming "
                      "connections — allow them so pairing works on Wi‑Fi."),
                   { u"network-wireless"_s, u"security-high"_s, u"network-transmit-receive"_s });
    QPushButton* listen = addButton(network, tr("Start listening"), QDialogButtonBox::AcceptRole);
    // Moves on without waiting for the server to come up, and also if the manager is gone, so a
    // failed start does not hold up the setup.
    connect(listen, &QPushButton::clicked, this, [this] {
        if (m_connectionManager)
            m_connectionManager->start();
        goTo(Step::availability);
    });
    // Linux has no one firewall pane to link to: offer the desktop's firewall tool when
    // there is one, and no button that would do nothing.
    if (const QString program = firewallSettingsProgram(); !program.isEmpty()) {
        QPushButton* firewall = addButton(network, tr("Open Firewall settings"), QDialogButtonBox::HelpRole);
        firewall->setIcon(presentation::symbol(u"preferences-system"_s, palette().color(QPalette::ButtonText)));
        // The path is captured by value because the local variable is gone by the time of a click.
        // Started detached, the tool keeps running if Tovan quits.
        connect(firewall, &QPushButton::clicked, this, [program] { QProcess::startDetached(program, {}); });
    }

    // availability
    QWidget* availability = makeStep(Step::availability, tr("Stay available"),
                                     tr("Launch at login keeps Tovan ready after you sign in. Keep awake optionally "
                                        "prevents sleep while the server is running — handy for long sessions."),
                                     { u"system-shutdown"_s, u"weather-clear-night"_s, u"battery-full-charging"_s });
    m_launchAtLogin = new SettingsRow(tr("Launch at login"),
                                      tr("Tovan is added to your desktop’s autostart applications."), availability);
    m_keepAwake = new SettingsRow(tr("Keep the computer awake while Tovan is running"),
                                  tr("Only applies when the server is active and this option is on."), availability);
    connect(m_launchAtLogin, &SettingsRow::toggledByUser, this, &ServerSetupFlow::launchAtLoginToggled);
    connect(m_keepAwake, &SettingsRow::toggledByUser, this, &ServerSetupFlow::keepAwakeToggled);
    // The page's layout has no button box or closing stretch yet, so the rows land between the
    // text and the buttons.
    availability->layout()->addWidget(m_launchAtLogin);
    availability->layout()->addWidget(m_keepAwake);
    QPushButton* toUpdates = addButton(availability, tr("Continue"), QDialogButtonBox::AcceptRole);
    connect(toUpdates, &QPushButton::clicked, this, [this] { goTo(Step::updates); });

    // updates
    QWidget* updates = makeStep(Step::updates, tr("Stay up to date"), QString(),
                                { u"system-software-install"_s, u"go-down"_s, u"starred"_s });
    // makeStep() gave the label this name. Its text is still empty and is filled by setUpdates().
    m_updatesText = updates->findChild<QLabel*>(u"stepText"_s);
    m_updatesButton = addButton(updates, QString(), QDialogButtonBox::AcceptRole);
    connect(m_updatesButton, &QPushButton::clicked, this, [this] { goTo(Step::done); });
    // Needs the label and button set just above. Until the real settings arrive, the step reads as
    // if no update feed were configured.
    setUpdates(false, QString(), InstalledFrom::package);

    // done
    QWidget* done = makeStep(Step::done, tr("You’re all set"), doneText(m_trayAvailable), { u"emblem-ok"_s });
    QPushButton* open = addButton(done, tr("Open dashboard"), QDialogButtonBox::AcceptRole);
    connect(open, &QPushButton::clicked, this, &ServerSetupFlow::setupFinished);

    // The step's content in the middle, its buttons at the bottom in the desktop's order.
    for (QWidget* page : { welcome, network, availability, updates, done }) {
        auto* pageLayout = static_cast<QVBoxLayout*>(page->layout());
        pageLayout->addStretch();
        // addButton() only made the box a child of the page; this places it in the layout, under
        // the stretch. A box is always found, as each step above has at least one button.
        pageLayout->addWidget(page->findChild<QDialogButtonBox*>());
        m_pages->addWidget(page);
    }
    // The widget is not visible yet, so this sets page and marks but starts no animation and moves
    // no focus; showEvent() does that.
    refresh();
}

// Returns the page without a closing stretch or buttons, so the caller can still add rows. The
// object names set here are what title(), text() and setTrayAvailable() search for, so they must
// change together.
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

// The first call for a page creates its button box, later calls reuse it. A step should have one
// AcceptRole button, because primaryButton() returns the first default one it meets.
QPushButton* ServerSetupFlow::addButton(QWidget* page, const QString& text, QDialogButtonBox::ButtonRole role)
{
    auto* box = page->findChild<QDialogButtonBox*>();
    if (!box)
        box = new QDialogButtonBox(page);
    QPushButton* button = box->addButton(text, role);
    // Enter presses it (see keyPressEvent), and the style shows that.
    if (role == QDialogButtonBox::AcceptRole)
        button->setDefault(true);
    return button;
}

QPushButton* ServerSetupFlow::primaryButton() const
{
    for (QPushButton* button : buttons())
        if (button->isDefault())
            return button;
    return nullptr;
}

// A plain QWidget, unlike QDialog, does not pass Enter to a default button or act on Escape, so
// both are handled here. Only keys the focused child left unhandled arrive.
void ServerSetupFlow::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // The focused button if it is one of the step's, otherwise the step's main action.
        auto* focused = qobject_cast<QPushButton*>(focusWidget());
        // With the focus on "Skip for now", Enter skips. With the focus on the back button, which
        // is a QToolButton, the cast gives null and the main action is pressed instead.
        QPushButton* target = focused && buttons().contains(focused) ? focused : primaryButton();
        if (target) {
            target->click();
            return;
        }
        break;
    }
    case Qt::Key_Escape:
        // Escape works only where the back button is offered. On the first and last step it goes
        // on to the base class.
        if (hasBackButton()) {
            goBack();
            return;
        }
        break;
    default:
        break;
    }
    // The base class ignores the key, which lets the parent widget handle it.
    QWidget::keyPressEvent(event);
}

// These strings serve as the pages' object names and as the step reported to analytics, so
// renaming one changes the reported data too.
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
    // isHidden() looks at the button's own state. isVisible() would also be false whenever the
    // whole flow is not on screen.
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
    const auto* box = m_pages->currentWidget()->findChild<QDialogButtonBox*>();
    // In the order they were added, which the desktop's button order does not change.
    return box ? box->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly) : QList<QPushButton*> {};
}

// Does nothing if the first step is already current, so the step is not tracked twice.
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

void ServerSetupFlow::setKeepAwakeAvailable(bool available)
{
    m_keepAwake->setUnavailable(available ? QString() : presentation::keepAwakeUnavailableText());
}

// Looks the pages up by step rather than using the current one, so the texts change whichever step
// is showing. Only the first and last step mention the tray.
void ServerSetupFlow::setTrayAvailable(bool available)
{
    m_trayAvailable = available;
    m_pages->widget(int(Step::welcome))->findChild<QLabel*>(u"stepTitle"_s)->setText(welcomeTitle(available));
    m_pages->widget(int(Step::done))->findChild<QLabel*>(u"stepText"_s)->setText(doneText(available));
}

// Without a feed the host is ignored and the text depends on how Tovan was installed; with a feed
// but no host, the general sentence is used. Only the wording changes here: the button leads to
// the last step in both cases.
void ServerSetupFlow::setUpdates(bool feedConfigured, const QString& feedHost, InstalledFrom from)
{
    // Update checks are switched on when setup ends; without a feed there is nothing to switch.
    m_updatesText->setText(feedConfigured ? updatesText(feedHost) : presentation::updatesWithoutFeedText(from));
    m_updatesButton->setText(feedConfigured ? tr("Enable update checks") : tr("Continue"));
}

void ServerSetupFlow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_analytics.trackScreen(u"ServerSetup"_s);
    // goTo() tracks nothing while the flow is hidden, so the step the user now sees is reported
    // here.
    m_analytics.track(u"server_setup_step_viewed"_s, { { u"step"_s, rawValue(m_step) } });
    // isVisible() is already true at this point, so this call starts the current illustration and
    // sets the focus.
    refresh();
}

// Stops the animation so no timer runs for a hidden flow. The next showEvent() starts it again
// from the first symbol.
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
    // For example, restart() on a hidden flow goes back to the first step silently, and the next
    // showEvent() reports it once.
    if (isVisible())
        m_analytics.track(u"server_setup_step_viewed"_s, { { u"step"_s, rawValue(step) } });
    refresh();
}

// Goes back a page but undoes nothing: a server started on the network step keeps running. The
// switch has no default, so compilers can warn when a new Step is not handled.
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
        // The radius is half of the marks' fixed size of 26, which makes them circles; the two
        // numbers have to change together.
        m_marks[std::size_t(i)]->setStyleSheet(
            current ? u"QLabel { border-radius: 13px; background: palette(highlight); color: palette(highlighted-text);"
                      u" font-weight: bold; }"_s
                    : u"QLabel { border-radius: 13px; border: 1px solid palette(mid); }"_s);
    }
    // At most one illustration is animated. The others are stopped and reset, including the one of
    // the step just left.
    for (int i = 0; i < stepCount; ++i)
        m_illustrations[std::size_t(i)]->setActive(isVisible() && i == index);
    // Keyboard users land on the step's main action.
    if (isVisible()) {
        // primaryButton() searches the current page, so this has to come after setCurrentIndex().
        if (QPushButton* primary = primaryButton())
            primary->setFocus(Qt::OtherFocusReason);
    }
}

} // namespace tovan
