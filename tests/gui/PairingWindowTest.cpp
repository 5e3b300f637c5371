/*
 * Drives the pairing window through its pages as a person would, pressing its buttons and closing
 * it while the fixture plays the server and the phones. Each test puts the server into the state
 * it needs, shows the window, and then compares the page and visible texts with what the shared
 * pairing manager holds. With a running server the window opens on the code page, otherwise on the
 * page that offers to start it. Texts are matched in English, so no translator may be installed
 * while these tests run.
 */
#include "InterfaceTest.h"

#include "gui/PairingWindow.h"

#include <QHostAddress>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

using namespace Qt::StringLiterals;
using Page = tovan::PairingWindow::Page;

namespace tovan::test {
namespace {

// Holds one window per test, built hidden: a test sets up the server first and calls show()
// itself, because the page depends on the state at that moment.
class PairingWindowTest : public InterfaceTest {
protected:
    // The texts a person sees on the current page.
    QStringList visibleTexts() const
    {
        // isVisible() is true only when every parent is shown too, so labels on the other pages
        // drop out, and before show() the list is empty. Callers compare whole strings, not parts
        // of a label.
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
        // The text must match exactly. Null means no such button is on the current page, which
        // some tests check for; those that click the result directly rely on the page having it.
        for (QPushButton* button : window->findChildren<QPushButton*>())
            if (button->isVisible() && button->text() == text)
                return button;
        return nullptr;
    }

    bool waitForPage(Page page) const
    {
        // Polls while running the event loop, so queued signals and network replies can change the
        // page. Gives up with false after ten seconds.
        return QTest::qWaitFor([&] { return window->page() == page; }, 10000);
    }

    // The base class is built before this member and destroyed after it, so the objects handed
    // over here outlive the window.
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
    // The picture is waited for separately, since the code page can be up before the picture is.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->findChild<QLabel*>(u"qrImage"_s)->isVisible(); }, 10000));
    EXPECT_FALSE(window->findChild<QLabel*>(u"qrImage"_s)->pixmap().isNull());

    visibleButton(u"Generate New Code"_s)->click();
    // Read straight after the click: label and manager must agree without any waiting.
    EXPECT_EQ(window->findChild<QLabel*>(u"pairingCode"_s)->text(), pairing.currentCodeDigits());
}

TEST_F(PairingWindowTest, ServerInErrorOffersRetry)
{
    // Has to be stored before start(), so that the server comes up with an unusable identity and
    // ends in the error state.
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
    // All the ways run in turn on the same window, so each pass also shows that it reopens
    // properly after the way before.
    const std::vector<std::pair<const char*, std::function<void(PairingWindow&)>>> closings {
        { "close button", [](PairingWindow& w) { w.findChild<QToolButton*>(u"closeButton"_s)->click(); } },
        { "Escape", [](PairingWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); } },
        { "window manager", [](PairingWindow& w) { w.close(); } },
    };
    // The window is not handed appState and only announces that it was dismissed. The test plays
    // the owner here and clears the flag that the loop sets.
    QObject::connect(window.get(), &PairingWindow::dismissed, &appState,
                     [this] { appState.setShowPairingModal(false); });
    // Empty at first, so the first code differs from it in any case; later passes compare with the
    // code just before.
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
        // QString() equals any empty string, so this asks only that no digits are left.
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
    // The code is taken from the label, not the manager, to prove that what a person reads is what
    // pairs.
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

// Wrong guesses do not take the code away from the person who can read it; the code page
// says where they came from, until the person asks for a new code.
TEST_F(PairingWindowTest, WrongGuessesLeaveTheCodeOnDisplayAndNameWhereTheyCameFrom)
{
    ASSERT_TRUE(startServer());
    window->show();
    const QString guessing = u"Wrong codes came from 127.0.0.1. Someone there may be guessing."_s;
    EXPECT_FALSE(visibleTexts().contains(guessing));
    const QString right = pairing.currentCodeDigits();
    // The guess must never be the real code: it is 999999, unless that is the code on display, and
    // then 888888.
    const QString wrong = right == u"999999"_s ? u"888888"_s : u"999999"_s;
    auto phone = connectPhone();
    for (int guess = 0; guess < 5; ++guess)
        EXPECT_FALSE(tryCode(*phone, wrong, u"GUESSER"_s));
    EXPECT_EQ(window->page(), Page::code);
    EXPECT_TRUE(visibleTexts().contains(right));
    // Five wrong codes from one address leave a single entry, not five.
    EXPECT_EQ(pairing.guessingAddresses(), QStringList { u"127.0.0.1"_s });
    EXPECT_TRUE(visibleTexts().contains(guessing)) << visibleTexts().join(u" | "_s).toStdString();

    visibleButton(u"Generate New Code"_s)->click();
    EXPECT_EQ(window->page(), Page::code);
    EXPECT_FALSE(visibleTexts().contains(guessing)) << "a new code starts with no one guessing";
    EXPECT_TRUE(pairPhone(pairing.currentCodeDigits(), u"PHONE-1"_s));
}

// After enough wrong codes a new code replaces the one on display: the page shows it at once,
// with every address the wrong codes came from.
TEST_F(PairingWindowTest, ACodeReplacedAfterManyWrongCodesIsShownWithTheGuessers)
{
    ASSERT_TRUE(startServer());
    window->show();
    const QString first = pairing.currentCodeDigits();
    const QString wrong = first == u"999999"_s ? u"888888"_s : u"999999"_s;
    // Taken from the default options, so the test follows the limit if it changes. It must be at
    // least two for both addresses below to take part.
    const int perCode = PairingManager::Options().wrongCodesPerCode;
    // Asks the manager directly, because the sender's address can then be chosen. Even guesses (0,
    // 2, 4) come from the IPv4 address and odd ones (1, 3, 5) from the IPv6 one.
    for (int guess = 0; guess < perCode; ++guess)
        EXPECT_FALSE(
            pairing.verifyPairingCodeFrom(wrong, QHostAddress(guess % 2 == 0 ? u"192.0.2.7"_s : u"2001:db8::9"_s)));
    const QString second = pairing.currentCodeDigits();
    // Everything after this depends on the code having been replaced, so the test stops here if it
    // was not.
    ASSERT_NE(second, first);
    EXPECT_EQ(window->page(), Page::code);
    EXPECT_EQ(window->findChild<QLabel*>(u"pairingCode"_s)->text(), second);
    EXPECT_TRUE(
        visibleTexts().contains(u"Wrong codes came from 192.0.2.7, 2001:db8::9. Someone there may be guessing."_s))
        << visibleTexts().join(u" | "_s).toStdString();
    EXPECT_TRUE(pairPhone(second, u"PHONE-1"_s));
}

// A pairing the host could not save ends the code; the page says why and offers another.
TEST_F(PairingWindowTest, APairingThatCouldNotBeSavedSaysWhyAndOffersANewCode)
{
    ASSERT_TRUE(startServer());
    window->show();
    // Reports the failure straight to the manager, so no store has to be broken; the page must
    // change before the call returns.
    pairing.onPairingFailed(u"PHONE-1"_s, u"disk full"_s);
    EXPECT_EQ(window->page(), Page::failed);
    const QStringList texts = visibleTexts();
    EXPECT_TRUE(
        texts.contains(u"Pairing failed: this computer could not save it. Generate a new code to try again."_s));
    // The reason has to be the whole text of a label of its own, apart from the explanation.
    EXPECT_TRUE(texts.contains(u"disk full"_s)) << texts.join(u" | "_s).toStdString();
    visibleButton(u"Generate New Code"_s)->click();
    EXPECT_EQ(window->page(), Page::code);
    EXPECT_TRUE(pairPhone(pairing.currentCodeDigits(), u"PHONE-1"_s));
}

} // namespace
} // namespace tovan::test
