/*
 * Shows the state of the server and the relay as two cards and the paired phones as a list of
 * rows. Signals from the two managers lead to refresh methods that read the current state afresh,
 * and the constructor calls each of these once to fill the tab. A row only asks for confirmation
 * and emits a signal; the tab then stops the server, unpairs the phone and starts the server
 * again. Changing tabs and opening the pairing dialog are requests passed to the app state.
 */
#include "OverviewTab.h"

#include "AppState.h"
#include "InterfaceLogging.h"
#include "InterfaceWidgets.h"
#include "StatusPresentation.h"
#include "pairing/PairingManager.h"
#include "server/ConnectionManager.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tovan {

PairedDeviceRow::PairedDeviceRow(QString deviceID, ConnectionManager& connectionManager, QWidget* parent)
    : QWidget(parent)
    , m_deviceID(std::move(deviceID))
    , m_connectionManager(&connectionManager)
    , m_symbol(new SymbolLabel(u"phone"_s, 28, this))
    , m_status(new QLabel(this))
{
    setObjectName(u"PairedDeviceRow"_s);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(m_symbol);
    auto* texts = new QVBoxLayout;
    texts->addWidget(new QLabel(tr("Your iPhone"), this));
    // Shortened in the middle to the room the row has; whole in its tooltip and when copied.
    auto* identifier = new ElidedLabel(m_deviceID, this);
    identifier->setObjectName(u"deviceIdentifier"_s);
    QFont mono(u"monospace"_s);
    mono.setStyleHint(QFont::Monospace);
    // A 10-point font becomes 8.5 points.
    mono.setPointSizeF(identifier->font().pointSizeF() * 0.85);
    identifier->setFont(mono);
    identifier->setAccessibleName(tr("Device identifier"));
    // The style change makes the label measure itself again, so this border and padding count
    // towards the room it keeps free around its text.
    identifier->setStyleSheet(u"QLabel { border: 1px solid palette(mid); border-radius: 8px; padding: 1px 8px; }"_s);
    texts->addWidget(identifier, 0, Qt::AlignLeft);
    layout->addLayout(texts, 1);
    layout->addWidget(m_status);
    auto* unpair = new QToolButton(this);
    unpair->setObjectName(u"unpairButton"_s);
    unpair->setAutoRaise(true);
    unpair->setIcon(presentation::symbol(u"list-remove"_s, presentation::red()));
    unpair->setToolTip(tr("Unpair device"));
    unpair->setAccessibleName(tr("Unpair device"));
    connect(unpair, &QToolButton::clicked, this, &PairedDeviceRow::askToUnpair);
    layout->addWidget(unpair);

    // The connection ends with the row, which matters because rows are thrown away and made anew
    // on each refresh of the device list.
    connect(&connectionManager, &ConnectionManager::connectedCountChanged, this, &PairedDeviceRow::refresh);
    refresh();
}

QString PairedDeviceRow::statusText() const
{
    return m_status->text();
}

// A null manager counts as disconnected. With two phones paired and one connected, both rows turn
// green and say so.
void PairedDeviceRow::refresh()
{
    // The server cannot tell which phone a connection belongs to here: any connected phone
    // lights every row.
    const bool connected = m_connectionManager && m_connectionManager->connectedCount() >= 1;
    m_symbol->setTint(connected ? presentation::green() : presentation::secondary(palette()));
    m_status->setText(connected ? tr("Connected") : tr("Disconnected"));
}

void PairedDeviceRow::askToUnpair()
{
    // The dialog is a child of the row, so a list refresh that discards the row also discards a
    // question still open on it.
    auto* dialog
        = new QMessageBox(QMessageBox::Warning, tr("Unpair Device"), tr("Unpair Device"), QMessageBox::NoButton, this);
    dialog->setObjectName(u"unpairConfirmation"_s);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setInformativeText(tr("This device will need to be paired again to reconnect."));
    QPushButton* unpair = dialog->addButton(tr("Unpair"), QMessageBox::DestructiveRole);
    dialog->addButton(tr("Cancel"), QMessageBox::RejectRole);
    dialog->setDefaultButton(qobject_cast<QPushButton*>(dialog->buttons().constLast()));
    // The pressed button itself is compared, so only Unpair emits the signal; Cancel just closes
    // the dialog. The row does not unpair anything on its own.
    connect(dialog, &QMessageBox::buttonClicked, this, [this, unpair](QAbstractButton* button) {
        if (button == unpair)
            Q_EMIT unpairConfirmed(m_deviceID);
    });
    dialog->open();
}

// The rows' layout is built on the rows' page, so m_rowsPage has to be declared before m_rows in
// the class: members are initialised in the order of their declaration, not of this list.
OverviewTab::OverviewTab(ConnectionManager& connectionManager, PairingManager& pairingManager, AppState& appState,
                         InterfaceAnalytics analytics, QWidget* parent)
    : QWidget(parent)
    , m_connectionManager(&connectionManager)
    , m_pairingManager(&pairingManager)
    , m_appState(&appState)
    , m_analytics(std::move(analytics))
    , m_serverTile(new StatusTile(u"network-server"_s, tr("Server"), true))
    , m_networkTile(new StatusTile(u"network-transmit-receive"_s, presentation::relayTileCaption(), true))
    , m_deviceCount(new QLabel)
    , m_deviceList(new QStackedWidget)
    , m_rowsPage(new QWidget)
    , m_rows(new QVBoxLayout(m_rowsPage))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new VerticalScrollArea(this);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);

    auto* tiles = new QHBoxLayout;
    for (StatusTile* tile : { m_serverTile, m_networkTile }) {
        // The tiles were made in the initialiser list, before the content widget existed, and get
        // their parent here.
        tile->setParent(content);
        tiles->addWidget(tile);
        // Both tiles lead to the same place, the health tab.
        connect(tile, &QPushButton::clicked, this, [this] {
            if (m_appState)
                m_appState->setSelectedTab(AppState::SidebarTab::health);
        });
    }
    m_serverTile->setObjectName(u"serverTile"_s);
    m_networkTile->setObjectName(u"networkTile"_s);
    layout->addLayout(tiles);

    auto* heading = new QHBoxLayout;
    heading->addWidget(makeHeading(tr("Paired Devices"), 2, content));
    m_deviceCount->setParent(content);
    m_deviceCount->setForegroundRole(QPalette::PlaceholderText);
    heading->addWidget(m_deviceCount);
    heading->addStretch();
    auto* pair = new QPushButton(presentation::symbol(u"list-add"_s, palette().color(QPalette::ButtonText)), tr("Pair"),
                                 content);
    pair->setObjectName(u"pairButton"_s);
    // Only sets a flag in the app state; the tab itself opens no dialog.
    connect(pair, &QPushButton::clicked, this, [this] {
        if (m_appState)
            m_appState->setShowPairingModal(true);
    });
    heading->addWidget(pair);
    layout->addLayout(heading);

    // Same order as DeviceListState.
    auto* loading = new QWidget;
    auto* loadingLayout = new QHBoxLayout(loading);
    auto* spinner = new QProgressBar(loading);
    // An empty range makes the bar a busy indicator with no known end.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(60);
    loadingLayout->addWidget(spinner);
    loadingLayout->addWidget(new QLabel(tr("Loading paired devices…"), loading));
    loadingLayout->addStretch();
    // This is page 0; the rows follow as page 1 and the empty notice as page 2. refreshDevices()
    // turns its state straight into a page number, so a page added or moved here needs the same
    // change in the enumeration.
    m_deviceList->addWidget(loading);
    m_rows->setContentsMargins(0, 0, 0, 0);
    // Rows keep their own height at the top; the room below stays empty.
    m_rows->setAlignment(Qt::AlignTop);
    m_deviceList->addWidget(m_rowsPage);
    auto* empty = new QWidget;
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->addWidget(new SymbolLabel(u"phone"_s, 40, empty), 0, Qt::AlignCenter);
    auto* none = new QLabel(tr("No devices paired"), empty);
    none->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(none);
    m_deviceList->addWidget(empty);
    m_deviceList->setParent(content);
    layout->addWidget(m_deviceList);
    layout->addStretch();

    connect(&connectionManager, &ConnectionManager::statusChanged, this, &OverviewTab::refreshServer);
    connect(&connectionManager, &ConnectionManager::isRelayRegisteredChanged, this, &OverviewTab::refreshRelay);
    connect(&pairingManager, &PairingManager::pairedDeviceIDsChanged, this, &OverviewTab::refreshDevices);
    // When loading ends with no devices the list of identifiers may not have changed, so the
    // loaded flag needs its own connection to replace the spinner with the empty notice.
    connect(&pairingManager, &PairingManager::isDeviceListLoadedChanged, this, &OverviewTab::refreshDevices);
    refreshServer();
    refreshRelay();
    refreshDevices();
}

QString OverviewTab::deviceCountText() const
{
    return m_deviceCount->text();
}

// Finds the rows by their parent, with no separate list to keep in step: a row detached from the
// page no longer counts, even before it is deleted.
QList<PairedDeviceRow*> OverviewTab::deviceRows() const
{
    return m_rowsPage->findChildren<PairedDeviceRow*>(QString(), Qt::FindDirectChildrenOnly);
}

void OverviewTab::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The secondary tint follows the desktop switching between light and dark.
    if (event->type() == QEvent::PaletteChange) {
        refreshServer();
        refreshRelay();
    }
}

void OverviewTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each show event reports the screen again, so coming back to the tab counts as another view.
    m_analytics.trackScreen(u"Overview"_s);
}

void OverviewTab::refreshServer()
{
    if (!m_connectionManager)
        return;
    const auto status = m_connectionManager->status();
    m_serverTile->setValue(presentation::serverTileValue(status));
    m_serverTile->setTint(presentation::serverTileColor(status, palette()));
    // The dot pulses only while advertising; in any other state it stays a steady dot in the
    // state's colour.
    m_serverTile->setOnline(status == ConnectionManager::Status::advertising);
}

void OverviewTab::refreshRelay()
{
    if (!m_connectionManager)
        return;
    // The state is worked out once and used for text, colour and dot, so the three cannot
    // disagree.
    const auto relay = presentation::relayStateOf(*m_connectionManager);
    m_networkTile->setValue(presentation::relayTileValue(relay));
    m_networkTile->setTint(presentation::relayTileColor(relay, palette()));
    m_networkTile->setOnline(relay == presentation::RelayState::connected);
}

// Rebuilds the whole list instead of comparing old and new, so the rows always follow the order of
// the identifiers. It runs for a change of the list and for a change of the loaded flag.
void OverviewTab::refreshDevices()
{
    if (!m_pairingManager)
        return;
    const QStringList ids = m_pairingManager->pairedDeviceIDs();
    m_deviceCount->setText(presentation::deviceCountText(int(ids.size())));
    // deviceRows() returns a list of its own, so detaching rows inside the loop does not disturb
    // the iteration.
    for (PairedDeviceRow* row : deviceRows()) {
        // The row may be the one whose confirmation is still on the stack: let it unwind.
        row->hide();
        // Detaching takes the row off the page at once, so deviceRows() returns only the new rows
        // from here on, while the deletion itself waits for the event loop.
        row->setParent(nullptr);
        row->deleteLater();
    }
    for (const QString& id : ids) {
        auto* row = new PairedDeviceRow(id, *m_connectionManager, m_rowsPage);
        connect(row, &PairedDeviceRow::unpairConfirmed, this, &OverviewTab::unpair);
        m_rows->addWidget(row);
    }
    // Known devices are shown even if the loaded flag is not set yet. With none, the flag decides:
    // not loaded shows the spinner, loaded shows the empty notice.
    if (!ids.isEmpty())
        m_deviceListState = DeviceListState::devices;
    else if (!m_pairingManager->isDeviceListLoaded())
        m_deviceListState = DeviceListState::loading;
    else
        m_deviceListState = DeviceListState::empty;
    m_deviceList->setCurrentIndex(int(m_deviceListState));
}

// Runs inside the signal of the row that asked, so that row has to outlive this call even if the
// list is rebuilt meanwhile; refreshDevices() therefore only schedules its deletion.
void OverviewTab::unpair(const QString& deviceID)
{
    // Both managers are checked before anything is stopped, so the server is not taken down for an
    // unpairing that cannot take place.
    if (!m_connectionManager || !m_pairingManager)
        return;
    // Stopping drops every connection, the unpaired phone's included; the others reconnect.
    m_connectionManager->stop();
    const auto removed = m_pairingManager->unpair(deviceID);
    // Started again before the result is looked at, so a failed unpairing does not leave the
    // server stopped.
    m_connectionManager->start();
    // On failure the reason is both logged and shown. On success nothing is done here: the rows
    // change when the pairing manager signals its new list.
    if (!removed) {
        qCWarning(lcInterface, "Unpairing failed: %s", qUtf8Printable(removed.error()));
        showWarning(this, tr("Unpair Device"), removed.error());
    }
}

} // namespace tovan
