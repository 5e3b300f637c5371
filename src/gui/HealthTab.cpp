#include "HealthTab.h"

#include "InterfaceWidgets.h"
#include "StatusPresentation.h"
#include "agents/HealthState.h"
#include "server/ConnectionManager.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tovan {

namespace {

struct ProgramTexts {
    QString name;
    QString symbol;
    QString confirmation;
};

ProgramTexts textsOf(AgentBackendType program)
{
    if (program == AgentBackendType::cursor)
        return { u"Cursor"_s, u"application-x-executable"_s,
                 AgentBackendRow::tr("Update Cursor Agent to the latest release? This runs cursor-agent update and may "
                                     "download software.") };
    return { u"Claude Code"_s, u"application-x-executable"_s,
             AgentBackendRow::tr(
                 "Update Claude Code to the latest release? This runs claude update and may download software.") };
}

} // namespace

AgentBackendRow::AgentBackendRow(AgentBackendType program, HealthState& health, QWidget* parent)
    : QWidget(parent)
    , m_program(program)
    , m_health(&health)
    , m_dot(new PulsingStatusIndicator(this))
    , m_status(new QLabel(this))
    , m_message(makeSecondaryLabel(QString(), this))
    , m_hint(makeSecondaryLabel(QString(), this))
    , m_update(new QPushButton(tr("Update…"), this))
    , m_spinner(new QProgressBar(this))
{
    const ProgramTexts texts = textsOf(program);
    setObjectName(texts.name);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(new SymbolLabel(texts.symbol, 24, this));
    top->addWidget(new QLabel(texts.name, this));
    top->addStretch();
    top->addWidget(m_dot);
    top->addWidget(m_status);
    m_status->setOpenExternalLinks(false);
    m_status->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(m_status, &QLabel::linkActivated, this, [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
    m_update->setFlat(true);
    connect(m_update, &QPushButton::clicked, this, &AgentBackendRow::askToUpdate);
    top->addWidget(m_update);
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setMaximumWidth(48);
    top->addWidget(m_spinner);
    layout->addLayout(top);
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_message);
    m_hint->setWordWrap(true);
    m_hint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_hint);

    const auto refreshFor = [this](AgentBackendType changed) {
        if (changed == m_program)
            refresh();
    };
    connect(&health, &HealthState::setupChanged, this, refreshFor);
    connect(&health, &HealthState::updateInProgressChanged, this, refreshFor);
    connect(&health, &HealthState::updateMessageChanged, this, refreshFor);
    refresh();
}

QString AgentBackendRow::statusText() const
{
    return m_statusText;
}

QUrl AgentBackendRow::guideLink() const
{
    static const QRegularExpression href(u"href=\"([^\"]*)\""_s);
    return m_status->textFormat() == Qt::RichText ? QUrl(href.match(m_status->text()).captured(1)) : QUrl();
}

QString AgentBackendRow::updateMessage() const
{
    return m_message->isHidden() ? QString() : m_message->text();
}

QString AgentBackendRow::hintText() const
{
    return m_hint->isHidden() ? QString() : m_hint->text();
}

bool AgentBackendRow::offersUpdate() const
{
    return !m_update->isHidden();
}

void AgentBackendRow::refresh()
{
    if (!m_health)
        return;
    const AgentBackendSetupStatus setup = m_health->setup(m_program);
    const bool inProgress = m_health->updateInProgress(m_program);
    const QString message = m_health->updateMessage(m_program);

    // An absent key or login status counts as fine: that program has none, or did not say.
    const bool healthy
        = setup.executableFound && setup.apiKeyConfigured.value_or(true) && setup.loggedIn.value_or(true);
    m_dot->setColor(healthy ? presentation::green() : presentation::red());
    QString status = tr("Ready");
    QString hint;
    if (!setup.executableFound) {
        status = tr("Install %1 CLI").arg(textsOf(m_program).name);
        hint = tr("Looked in: %1").arg(m_health->placesLooked(m_program).join(u", "_s));
    } else if (!setup.apiKeyConfigured.value_or(true)) {
        status = tr("Add API key");
    } else if (!healthy) {
        status = tr("Not logged in");
        hint = tr("Run “claude auth login” in a terminal, then open this view again.");
    }
    // What to do is a link to the guide that says how, where the guide is installed.
    const QUrl guide = healthy ? QUrl() : presentation::agentsGuide();
    if (guide.isEmpty()) {
        m_status->setTextFormat(Qt::PlainText);
        m_status->setText(status);
        m_status->setToolTip(QString());
    } else {
        m_status->setTextFormat(Qt::RichText);
        const QString link = u"<a href=\"%1\">%2</a>"_s.arg(guide.toString(QUrl::FullyEncoded), status.toHtmlEscaped());
        m_status->setText(link);
        m_status->setToolTip(tr("How to install and log in: %1").arg(guide.toLocalFile()));
    }
    m_statusText = status;
    QPalette statusPalette = palette();
    if (!healthy)
        statusPalette.setColor(QPalette::WindowText, presentation::red());
    m_status->setPalette(statusPalette);

    m_update->setVisible(setup.executableFound && !inProgress);
    m_update->setEnabled(!inProgress);
    m_spinner->setVisible(setup.executableFound && inProgress);
    m_message->setText(message);
    m_message->setVisible(!message.isEmpty());
    m_hint->setText(hint);
    m_hint->setVisible(!hint.isEmpty());
}

void AgentBackendRow::askToUpdate()
{
    auto* dialog = new QMessageBox(QMessageBox::Question, textsOf(m_program).name, textsOf(m_program).confirmation,
                                   QMessageBox::NoButton, this);
    dialog->setObjectName(u"updateConfirmation"_s);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* update = dialog->addButton(tr("Update"), QMessageBox::AcceptRole);
    dialog->addButton(tr("Cancel"), QMessageBox::RejectRole);
    connect(dialog, &QMessageBox::buttonClicked, this, [this, update](QAbstractButton* button) {
        if (button == update)
            Q_EMIT updateConfirmed();
    });
    dialog->open();
}

HealthTab::HealthTab(ConnectionManager& connectionManager, HealthState& health, InterfaceAnalytics analytics,
                     QWidget* parent)
    : QWidget(parent)
    , m_connectionManager(&connectionManager)
    , m_health(&health)
    , m_analytics(std::move(analytics))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new VerticalScrollArea(this);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);

    m_agent = new StatusTile(u"internet-chat"_s, tr("Agent"), false, content);
    m_terminal = new StatusTile(u"utilities-terminal"_s, tr("Terminal"), false, content);
    m_network = new StatusTile(u"network-transmit-receive"_s, presentation::relayTileCaption(), false, content);
    auto* tiles = new QHBoxLayout;
    for (StatusTile* tile : { m_agent, m_terminal, m_network }) {
        // Display only: nothing to switch to from here.
        tile->setFocusPolicy(Qt::NoFocus);
        tiles->addWidget(tile);
    }
    layout->addLayout(tiles);

    m_cursor = new AgentBackendRow(AgentBackendType::cursor, health, content);
    m_claude = new AgentBackendRow(AgentBackendType::claude, health, content);
    const QPointer<ConnectionManager> manager = &connectionManager;
    // Fresh model lists go to the phones through whichever server runs when the update ends.
    const HealthState::Broadcast broadcast = [manager](const AgentModelsResponse& models) {
        if (manager)
            manager->broadcastAgentModels(models);
    };
    for (const auto& [row, program] :
         { std::pair { m_cursor, AgentBackendType::cursor }, std::pair { m_claude, AgentBackendType::claude } })
        connect(row, &AgentBackendRow::updateConfirmed, this, [this, broadcast, program] {
            if (m_health)
                m_health->runUpdate(program, broadcast);
        });
    layout->addWidget(m_cursor);
    layout->addWidget(m_claude);
    layout->addStretch();

    connect(&health, &HealthState::agentSessionCountChanged, this, &HealthTab::refresh);
    connect(&health, &HealthState::terminalSessionCountChanged, this, &HealthTab::refresh);
    connect(&connectionManager, &ConnectionManager::isRelayRegisteredChanged, this, &HealthTab::refresh);
    refresh();
}

QString HealthTab::agentTileValue() const
{
    return m_agent->value();
}

QString HealthTab::terminalTileValue() const
{
    return m_terminal->value();
}

QString HealthTab::networkTileValue() const
{
    return m_network->value();
}

void HealthTab::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The secondary tint follows the desktop switching between light and dark.
    if (event->type() == QEvent::PaletteChange) {
        refresh();
    }
}

void HealthTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_analytics.trackScreen(u"Health"_s);
    if (m_health)
        m_health->refreshAgentSetup();
}

void HealthTab::refresh()
{
    if (!m_health || !m_connectionManager)
        return;
    m_agent->setValue(presentation::sessionCountText(m_health->agentSessionCount()));
    m_terminal->setValue(presentation::sessionCountText(m_health->terminalSessionCount()));
    const auto relay = presentation::relayStateOf(*m_connectionManager);
    m_network->setValue(presentation::relayTileValue(relay));
    m_network->setTint(presentation::relayTileColor(relay, palette()));
}

} // namespace tovan
