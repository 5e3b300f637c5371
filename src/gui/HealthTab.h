#pragma once

#include "InterfaceAnalytics.h"
#include "shared/AgentMessages.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

class QLabel;
class QPushButton;
class QProgressBar;

namespace tovan {

class ConnectionManager;
class HealthState;
class PulsingStatusIndicator;
class StatusTile;

// One agent program: whether it is ready, what to do when it is not, and its update.
class AgentBackendRow : public QWidget {
    Q_OBJECT
public:
    AgentBackendRow(AgentBackendType program, HealthState& health, QWidget* parent = nullptr);

    QString statusText() const;
    // Where the status sends a person who has something to do (install, add a key): the
    // guide's address, empty when all is well or the guide is not installed.
    QUrl guideLink() const;
    QString updateMessage() const;
    // Where the host looked for a program it did not find, or how to log it in.
    QString hintText() const;
    bool offersUpdate() const;

Q_SIGNALS:
    void updateConfirmed();

private:
    void refresh();
    void askToUpdate();

    const AgentBackendType m_program;
    QPointer<HealthState> m_health;
    PulsingStatusIndicator* m_dot;
    QLabel* m_status;
    QString m_statusText;
    QLabel* m_message;
    QLabel* m_hint;
    QPushButton* m_update;
    QProgressBar* m_spinner;
};

// Session counts, the relay, and the two agent programs with their updates.
class HealthTab : public QWidget {
    Q_OBJECT
public:
    HealthTab(ConnectionManager& connectionManager, HealthState& health, InterfaceAnalytics analytics,
              QWidget* parent = nullptr);

    QString agentTileValue() const;
    QString terminalTileValue() const;
    QString networkTileValue() const;
    AgentBackendRow* cursorRow() const { return m_cursor; }
    AgentBackendRow* claudeRow() const { return m_claude; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    QPointer<ConnectionManager> m_connectionManager;
    QPointer<HealthState> m_health;
    const InterfaceAnalytics m_analytics;
    StatusTile* m_agent;
    StatusTile* m_terminal;
    StatusTile* m_network;
    AgentBackendRow* m_cursor;
    AgentBackendRow* m_claude;
};

} // namespace tovan
