/*
 * Shows one of five stacked pages in a dialog, chosen from the state of the connection and pairing
 * managers. Their signals lead to refresh(), which works out page and texts from scratch rather
 * than tracking transitions; a change of the picture alone goes to refreshQrImage(). Showing the
 * dialog asks for a code if the server is advertising, and hiding it resets the pairing and clears
 * the code. The managers may be destroyed first, so code that goes through the stored pointers
 * tests them for null.
 */
#include "PairingWindow.h"

#include "InterfaceWidgets.h"
#include "StatusPresentation.h"
#include "pairing/PairingManager.h"
#include "server/ConnectionManager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tovan {

namespace {

// In device-independent pixels. The picture and its placeholder share it, so swapping one for the
// other does not move the rest of the page.
constexpr int qrSide = 180;

// Returns the page and hands its layout back through the reference. Only the upper stretch is
// added here; each caller ends with its own addStretch(), and the two together centre the content
// vertically.
QWidget* makePage(QWidget* parent, QVBoxLayout*& layout)
{
    auto* page = new QWidget(parent);
    layout = new QVBoxLayout(page);
    layout->setSpacing(14);
    layout->addStretch();
    return page;
}

// Returns the label it was given, so a new label can be set up and added to a layout in one
// expression.
QLabel* centred(QLabel* label)
{
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// A busy bar without text, the placeholder for the QR picture and for work in progress.
QProgressBar* makeBusyIndicator(QWidget* parent)
{
    auto* busy = new QProgressBar(parent);
    // A minimum and maximum that are both 0 switch QProgressBar to its endless animation.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setMaximumWidth(qrSide);
    return busy;
}

} // namespace

PairingWindow::PairingWindow(ConnectionManager& connectionManager, PairingManager& pairingManager,
                             InterfaceAnalytics analytics, QWidget* parent)
    : QDialog(parent)
    , m_connectionManager(&connectionManager)
    , m_pairingManager(&pairingManager)
    , m_analytics(std::move(analytics))
    , m_pages(new QStackedWidget(this))
{
    setWindowTitle(tr("Pair Mobile App"));
    // Blocks input to the parent window and its ancestors only, not to the whole application.
    setWindowModality(Qt::WindowModal);
    setMinimumSize(360, 420);

    auto* layout = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    header->addWidget(makeHeading(tr("Pair Mobile App"), 4, this));
    header->addStretch();
    auto* close = new QToolButton(this);
    close->setObjectName(u"closeButton"_s);
    close->setAutoRaise(true);
    close->setIcon(presentation::symbol(u"window-close"_s, palette().color(QPalette::PlaceholderText)));
    close->setIconSize(QSize(22, 22));
    close->setToolTip(tr("Close"));
    close->setAccessibleName(tr("Close"));
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    header->addWidget(close);
    layout->addLayout(header);
    layout->addWidget(m_pages, 1);

    // Same order as Page.
    m_pages->addWidget(makeServerStoppedPage());
    m_pages->addWidget(makePairedPage());
    m_pages->addWidget(makeCodePage());
    m_pages->addWidget(makeFailedPage());
    m_pages->addWidget(makeGeneratingPage());

    connect(&connectionManager, &ConnectionManager::statusChanged, this, &PairingWindow::onStatusChanged);
    // The loop works because the four signals have the same signature; one with other parameters
    // would not fit in this list and needs its own connect().
    for (const auto signal : { &PairingManager::currentCodeChanged, &PairingManager::justPairedChanged,
                               &PairingManager::guessingAddressesChanged, &PairingManager::pairingFailureChanged })
        connect(&pairingManager, signal, this, &PairingWindow::refresh);
    connect(&pairingManager, &PairingManager::qrImageChanged, this, &PairingWindow::refreshQrImage);
    // Has to follow the page creation above, because refresh() writes to the button and labels
    // that the make functions store in members.
    refresh();
}

QWidget* PairingWindow::makeServerStoppedPage()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = makePage(this, layout);
    layout->addWidget(new SymbolLabel(u"network-offline"_s, 48, page), 0, Qt::AlignCenter);
    layout->addWidget(centred(new QLabel(tr("Start the server to pair devices."), page)));
    // Created without a text: refresh() sets "Start Server", or "Retry" after an error.
    m_startButton = new QPushButton(page);
    // The click only asks for a start. The page changes when statusChanged arrives.
    connect(m_startButton, &QPushButton::clicked, this, [this] {
        if (m_connectionManager)
            m_connectionManager->start();
    });
    layout->addWidget(m_startButton, 0, Qt::AlignCenter);
    layout->addStretch();
    return page;
}

QWidget* PairingWindow::makePairedPage()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = makePage(this, layout);
    auto* symbol = new SymbolLabel(u"emblem-ok"_s, 56, page);
    symbol->setTint(presentation::green());
    layout->addWidget(symbol, 0, Qt::AlignCenter);
    layout->addWidget(centred(makeHeading(tr("Paired"), 6, page)));
    auto* done = new QPushButton(tr("Done"), page);
    done->setDefault(true);
    // Hiding resets the pairing state and drops the code.
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(done, 0, Qt::AlignCenter);
    layout->addStretch();
    return page;
}

QWidget* PairingWindow::makeCodePage()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = makePage(this, layout);
    layout->addWidget(centred(makeSecondaryLabel(tr("Pairing Code"), page)));
    m_digits = centred(new QLabel(page));
    m_digits->setObjectName(u"pairingCode"_s);
    m_digits->setAccessibleName(tr("Pairing Code"));
    m_digits->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Fixed-width digits keep the code the same width whatever its digits are; the style hint
    // picks a similar font where the named family is not available.
    QFont font(u"monospace"_s);
    font.setStyleHint(QFont::Monospace);
    // Scaled from the label's own font, so the code follows the desktop's font size: 10 pt becomes
    // 26 pt.
    font.setPointSizeF(m_digits->font().pointSizeF() * 2.6);
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    m_digits->setFont(font);
    layout->addWidget(m_digits);

    m_qrImage = new QLabel(page);
    m_qrImage->setObjectName(u"qrImage"_s);
    m_qrImage->setFixedSize(qrSide, qrSide);
    m_qrImage->setAlignment(Qt::AlignCenter);
    m_qrImage->setAccessibleName(tr("Pairing QR code"));
    layout->addWidget(m_qrImage, 0, Qt::AlignCenter);
    // Takes the place of the picture until it is ready; refreshQrImage() shows one of the two and
    // hides the other. The fixed size overrides the maximum width set by makeBusyIndicator().
    m_qrSkeleton = makeBusyIndicator(page);
    m_qrSkeleton->setFixedSize(qrSide, qrSide);
    layout->addWidget(m_qrSkeleton, 0, Qt::AlignCenter);
    // Wrong codes never take the code away (after many, a new one replaces it); where they
    // came from tells the person at the screen that someone else is trying.
    m_guessing = centred(new QLabel(page));
    m_guessing->setObjectName(u"guessingAddresses"_s);
    QPalette warning = m_guessing->palette();
    warning.setColor(QPalette::WindowText, presentation::orange());
    m_guessing->setPalette(warning);
    layout->addWidget(m_guessing);

    auto* generate = new QPushButton(tr("Generate New Code"), page);
    connect(generate, &QPushButton::clicked, this, [this] {
        if (m_pairingManager)
            m_pairingManager->generateCode();
    });
    layout->addWidget(generate, 0, Qt::AlignCenter);
    layout->addStretch();
    return page;
}

QWidget* PairingWindow::makeFailedPage()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = makePage(this, layout);
    auto* symbol = new SymbolLabel(u"security-high"_s, 48, page);
    symbol->setTint(presentation::orange());
    layout->addWidget(symbol, 0, Qt::AlignCenter);
    layout->addWidget(centred(
        new QLabel(tr("Pairing failed: this computer could not save it. Generate a new code to try again."), page)));
    // Filled by refresh() with the manager's failure text, under the general message above.
    m_failureDetail = centred(new QLabel(page));
    m_failureDetail->setObjectName(u"failureDetail"_s);
    layout->addWidget(m_failureDetail);
    auto* generate = new QPushButton(tr("Generate New Code"), page);
    generate->setDefault(true);
    connect(generate, &QPushButton::clicked, this, [this] {
        if (m_pairingManager)
            m_pairingManager->generateCode();
    });
    layout->addWidget(generate, 0, Qt::AlignCenter);
    layout->addStretch();
    return page;
}

QWidget* PairingWindow::makeGeneratingPage()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = makePage(this, layout);
    layout->addWidget(makeBusyIndicator(page), 0, Qt::AlignCenter);
    layout->addWidget(centred(new QLabel(tr("Generating pairing code…"), page)));
    layout->addStretch();
    return page;
}

void PairingWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    m_analytics.trackScreen(u"PairingModal"_s);
    // Every opening shows a fresh code.
    if (m_connectionManager && m_pairingManager
        && m_connectionManager->status() == ConnectionManager::Status::advertising)
        m_pairingManager->generateCode();
    // Also needed when no code was requested: with the server not advertising, this selects the
    // serverStopped page.
    refresh();
}

void PairingWindow::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    // Closed by any means (close button, Done, Escape, the window manager): no code stays
    // valid once nobody can see it.
    if (m_pairingManager) {
        // refresh() tests justPaired() before it looks at the digits, so a pairing state left over
        // from this opening would cover the next opening's code with the paired page.
        m_pairingManager->resetAfterPairing();
        m_pairingManager->clearCode();
    }
    // Sent even if the pairing manager is already gone, so a listener can rely on it for each
    // hiding.
    Q_EMIT dismissed();
}

// A code is requested only if none is shown and no pairing was just completed. Without these two
// tests a repeated status signal would replace a code while it is being typed in, or take away the
// confirmation.
void PairingWindow::onStatusChanged()
{
    // A server that comes up while the window is open (its "Start Server" was pressed) shows a
    // code at once rather than waiting for the window to be opened again.
    if (isVisible() && m_connectionManager && m_pairingManager
        && m_connectionManager->status() == ConnectionManager::Status::advertising
        && m_pairingManager->currentCodeDigits().isEmpty() && !m_pairingManager->justPaired())
        m_pairingManager->generateCode();
    refresh();
}

// The order of the tests decides which page wins. A server that is not advertising hides
// everything else, then comes a completed pairing, then a code, then a failure. For example, if a
// new code exists while an old failure text is still set, the code page is shown. With none of
// these, the window shows the generating page.
void PairingWindow::refresh()
{
    // With a manager gone, the window keeps what it showed last.
    if (!m_connectionManager || !m_pairingManager)
        return;
    const auto status = m_connectionManager->status();
    m_startButton->setText(status == ConnectionManager::Status::error ? tr("Retry") : tr("Start Server"));
    const QString digits = m_pairingManager->currentCodeDigits();
    if (status != ConnectionManager::Status::advertising)
        m_page = Page::serverStopped;
    else if (m_pairingManager->justPaired())
        m_page = Page::paired;
    else if (!digits.isEmpty())
        m_page = Page::code;
    else if (!m_pairingManager->pairingFailure().isEmpty())
        m_page = Page::failed;
    else
        m_page = Page::generating;
    // The texts are updated whichever page is showing, so none is out of date when its page comes
    // up.
    m_failureDetail->setText(m_pairingManager->pairingFailure());
    const QStringList from = m_pairingManager->guessingAddresses();
    m_guessing->setText(from.isEmpty()
                            ? QString()
                            : tr("Wrong codes came from %1. Someone there may be guessing.").arg(from.join(u", "_s)));
    m_guessing->setVisible(!from.isEmpty());
    m_digits->setText(digits);
    // The enum value is the page index: Page::code is 2, the third page added in the constructor.
    m_pages->setCurrentIndex(int(m_page));
    refreshQrImage();
}

// Digits and picture are announced by separate signals, so either can be present without the
// other. The picture is shown only when both are there.
void PairingWindow::refreshQrImage()
{
    if (!m_pairingManager)
        return;
    const QImage image = m_pairingManager->qrImage();
    const bool ready = !image.isNull() && !m_pairingManager->currentCodeDigits().isEmpty();
    m_qrImage->setVisible(ready);
    m_qrSkeleton->setVisible(!ready);
    if (!ready) {
        // Drops the old pixmap as well as hiding it, so the label does not hold on to the picture
        // of an earlier code.
        m_qrImage->clear();
        return;
    }
    // Drawn at the screen's pixel ratio without smoothing, so module edges stay crisp for the camera.
    const qreal ratio = devicePixelRatioF();
    // The picture is scaled to physical pixels: at a ratio of 1.5, 180 becomes 270.
    QPixmap pixmap
        = QPixmap::fromImage(image.scaled(QSize(qrSide, qrSide) * ratio, Qt::KeepAspectRatio, Qt::FastTransformation));
    // Tells Qt that these are physical pixels, so 270 of them at 1.5 fill the 180 wide label.
    // Without it the pixmap would count as 270 wide and be cut off.
    pixmap.setDevicePixelRatio(ratio);
    m_qrImage->setPixmap(pixmap);
}

} // namespace tovan
