/*
 * Declares a widget page with status tiles and a list of device rows, plus the row widget itself.
 * A row does not announce an unpairing until the user has confirmed it, and its signal carries the
 * device ID. The managers are held by QPointer, which owns nothing and turns null once the object
 * is destroyed.
 */
#pragma once

#include "InterfaceAnalytics.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QVBoxLayout;
class QStackedWidget;

namespace tovan {

class AppState;
class ConnectionManager;
class PairingManager;
class StatusTile;

// One paired phone: its identifier, whether a phone is connected, and the unpair button,
// which asks before it unpairs.
class PairedDeviceRow : public QWidget {
    Q_OBJECT
public:
    PairedDeviceRow(QString deviceID, ConnectionManager& connectionManager, QWidget* parent = nullptr);

    // A reference into the row: copy the ID if it must outlive the row, for instance when
    // unpairing leads to its deletion.
    const QString& deviceID() const { return m_deviceID; }
    QString statusText() const;

Q_SIGNALS:
    // The user confirmed.
    void unpairConfirmed(const QString& deviceID);

private:
    void askToUnpair();
    void refresh();

    const QString m_deviceID;
    QPointer<ConnectionManager> m_connectionManager;
    // The class keyword here also declares SymbolLabel in namespace tovan, so no separate forward
    // declaration is needed.
    class SymbolLabel* m_symbol;
    QLabel* m_status;
};

// The server and network tiles and the paired devices.
class OverviewTab : public QWidget {
    Q_OBJECT
public:
    enum class DeviceListState { loading, devices, empty };
    Q_ENUM(DeviceListState)

    OverviewTab(ConnectionManager& connectionManager, PairingManager& pairingManager, AppState& appState,
                InterfaceAnalytics analytics, QWidget* parent = nullptr);

    QString deviceCountText() const;
    DeviceListState deviceListState() const { return m_deviceListState; }
    QList<PairedDeviceRow*> deviceRows() const;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshServer();
    void refreshRelay();
    void refreshDevices();
    void unpair(const QString& deviceID);

    QPointer<ConnectionManager> m_connectionManager;
    QPointer<PairingManager> m_pairingManager;
    QPointer<AppState> m_appState;
    const InterfaceAnalytics m_analytics;
    // Until it is assigned, deviceListState() reports loading, so a list that was never filled is
    // not taken for an empty one.
    DeviceListState m_deviceListState = DeviceListState::loading;

    StatusTile* m_serverTile;
    StatusTile* m_networkTile;
    QLabel* m_deviceCount;
    QStackedWidget* m_deviceList;
    QWidget* m_rowsPage;
    QVBoxLayout* m_rows;
};

} // namespace tovan
