#pragma once

#include "InterfaceAnalytics.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QPushButton;
class QStackedWidget;
class QProgressBar;

namespace tovan {

class ConnectionManager;
class PairingManager;
class SymbolLabel;

// Shows the pairing code on display as digits and as a QR picture and confirms a completed
// pairing. Every opening shows a fresh code; whichever way the window closes, the code is
// dropped, so no code stays valid after the window is gone.
class PairingWindow : public QDialog {
    Q_OBJECT
public:
    enum class Page { serverStopped, paired, code, failed, generating };
    Q_ENUM(Page)

    PairingWindow(ConnectionManager& connectionManager, PairingManager& pairingManager, InterfaceAnalytics analytics,
                  QWidget* parent = nullptr);

    Page page() const { return m_page; }

Q_SIGNALS:
    // After the window was hidden and the code dropped.
    void dismissed();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* makeServerStoppedPage();
    QWidget* makePairedPage();
    QWidget* makeCodePage();
    QWidget* makeFailedPage();
    QWidget* makeGeneratingPage();
    void onStatusChanged();
    void refresh();
    void refreshQrImage();

    QPointer<ConnectionManager> m_connectionManager;
    QPointer<PairingManager> m_pairingManager;
    const InterfaceAnalytics m_analytics;
    Page m_page = Page::serverStopped;

    QStackedWidget* m_pages;
    QPushButton* m_startButton = nullptr;
    QLabel* m_digits = nullptr;
    // Where wrong codes came from, under the code they were tried against.
    QLabel* m_guessing = nullptr;
    // Why the host could not save the pairing.
    QLabel* m_failureDetail = nullptr;
    QLabel* m_qrImage = nullptr;
    QProgressBar* m_qrSkeleton = nullptr;
};

} // namespace tovan
