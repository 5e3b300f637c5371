#include "InterfaceTest.h"

#include "gui/PairingWindow.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

using namespace Qt::StringLiterals;
using Page = tovan::PairingWindow::Page;

namespace tovan::test {
namespace {

class PairingWindowTest : public InterfaceTest {
protected:
    // The texts a person sees on the current page.
    QStringList visibleTexts() const
    {
        QStringList texts;
        for (QLabel* label : window->findChildren<QLabel*>())
            if (label->isVisible() && !label->text().isEmpty())
                texts.append(label->text());
        for (QPushButton* button : window->findChildren<QPushButton*>())
            if (button->isVisible())
                texts.append(button->text());
        return texts;
    }

    QPushButton* visibleButton(const QString& text) const
    {
        for (QPushButton* button : window->findChildren<QPushButton*>())
            if (button->isVisible() && button->text() == text)
                return button;
        return nullptr;
    }

    bool waitForPage(Page page) const
    {
        return QTest::qWaitFor([&] { return window->page() == page; }, 10000);
    }

    std::unique_ptr<PairingWindow> window = std::make_unique<PairingWindow>(connection, pairing, analytics());
};

TEST_F(PairingWindowTest, StoppedServerOffersToStartItAndShowsAFreshCodeOnceItRuns)
{
    window->show();
    EXPECT_EQ(window->page(), Page::serverStopped);
    EXPECT_TRUE(visibleTexts().contains(u"Start the server to pair devices."_s));
    EXPECT_EQ(screens, QStringList { u"PairingModal"_s });
    EXPECT_EQ(pairing.currentCodeDigits(), QString()) << "no code while nobody can pair";

    QPushButton* start = visibleButton(u"Start Server"_s);
    ASSERT_TRUE(start);
    start->click();
    ASSERT_TRUE(waitForPage(Page::code));
    const QString code = pairing.currentCodeDigits();
    EXPECT_EQ(code.size(), 6);
    EXPECT_EQ(window->findChild<QLabel*>(u"pairingCode"_s)->text(), code);
    EXPECT_TRUE(visibleTexts().contains(u"Pairing Code"_s));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->findChild<QLabel*>(u"qrImage"_s)->isVisible(); }, 10000));
    EXPECT_FALSE(window->findChild<QLabel*>(u"qrImage"_s)->pixmap().isNull());

    visibleButton(u"Generate New Code"_s)->click();
    EXPECT_EQ(window->findChild<QLabel*>(u"pairingCode"_s)->text(), pairing.currentCodeDigits());
}

TEST_F(PairingWindowTest, ServerInErrorOffersRetry)
{
    ASSERT_TRUE(trust.store->storeServerIdentity({ "not a certificate", "not a key" }));
    connection.start();
    ASSERT_TRUE(waitForStatus(ConnectionManager::Status::error));
    window->show();
    EXPECT_TRUE(visibleTexts().contains(u"Start the server to pair devices."_s));
    EXPECT_TRUE(visibleButton(u"Retry"_s));
    EXPECT_FALSE(visibleButton(u"Start Server"_s));
}

TEST_F(PairingWindowTest, EveryOpeningShowsAFreshCodeAndEveryWayOfClosingDropsIt)
{
    ASSERT_TRUE(startServer());
    const std::vector<std::pair<const char*, std::function<void(PairingWindow&)>>> closings {
        { "close button", [](PairingWindow& w) { w.findChild<QToolButton*>(u"closeButton"_s)->click(); } },
        { "Escape", [](PairingWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); } },
        { "window manager", [](PairingWindow& w) { w.close(); } },
    };
    QObject::connect(window.get(), &PairingWindow::dismissed, &appState,
                     [this] { appState.setShowPairingModal(false); });
    QString previous;
    for (const auto& [name, close] : closings) {
        SCOPED_TRACE(name);
        appState.setShowPairingModal(true);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        const QString code = pairing.currentCodeDigits();
        EXPECT_EQ(code.size(), 6);
        EXPECT_NE(code, previous);
        previous = code;
        EXPECT_EQ(window->page(), Page::code);
        close(*window);
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(pairing.currentCodeDigits(), QString());
        EXPECT_TRUE(pairing.qrImage().isNull());
        EXPECT_FALSE(pairing.isOfferingCode());
        EXPECT_FALSE(appState.showPairingModal());
    }
}

TEST_F(PairingWindowTest, APhoneThatPairsByTheCodeShownLeavesPairedUntilDone)
{
    ASSERT_TRUE(startServer());
    window->show();
    ASSERT_EQ(window->page(), Page::code);
    ASSERT_TRUE(pairPhone(window->findChild<QLabel*>(u"pairingCode"_s)->text(), u"PHONE-1"_s));
    ASSERT_TRUE(waitForPage(Page::paired));
    EXPECT_TRUE(visibleTexts().contains(u"Paired"_s));
    EXPECT_EQ(pairing.pairedDeviceIDs(), QStringList { u"PHONE-1"_s });

    visibleButton(u"Done"_s)->click();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(pairing.justPaired());
    // Reopened, it offers a new code rather than the old confirmation.
    window->show();
    EXPECT_EQ(window->page(), Page::code);
}

// Wrong guesses do not take the code away from the person who can read it.
TEST_F(PairingWindowTest, WrongGuessesLeaveTheCodeOnDisplay)
{
    ASSERT_TRUE(startServer());
    window->show();
    const QString right = pairing.currentCodeDigits();
    const QString wrong = right == u"999999"_s ? u"888888"_s : u"999999"_s;
    auto phone = connectPhone();
    for (int guess = 0; guess < 5; ++guess)
        EXPECT_FALSE(tryCode(*phone, wrong, u"GUESSER"_s));
    EXPECT_EQ(window->page(), Page::code);
    EXPECT_TRUE(visibleTexts().contains(right));
    EXPECT_EQ(pairing.guessingAddresses(), QStringList { u"127.0.0.1"_s });
    EXPECT_TRUE(pairPhone(right, u"PHONE-1"_s));
}

} // namespace
} // namespace tovan::test
