// The windows fit what they hold, in English and in German, with phones paired: nothing is
// cut off at a side and no horizontal scroll bar appears, at the size the window opens with
// and at the smallest it can be made. Device identifiers are shortened in the middle to the
// room they get, and stay whole where a person looks them up or copies them.

#include "InterfaceTest.h"

#include "gui/DashboardWindow.h"
#include "gui/InterfaceTranslations.h"
#include "gui/InterfaceWidgets.h"
#include "gui/OverviewTab.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QScrollBar>
#include <QTranslator>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tovan::test {
namespace {

class WindowFitTest : public InterfaceTest {
protected:
    ~WindowFitTest() override
    {
        for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
    }
};

TEST_F(WindowFitTest, EveryTabFitsItsWindowInEnglishAndGermanWithPhonesPaired)
{
    const QStringList devices { u"8C2F41D7-3A6B-4E0F-9D15-7B0C2E9A4F61"_s, u"F03A9B12-55C4-4D8E-A1B7-2C6E0D94B3A8"_s };
    for (const QString& device : devices)
        storePairing(device);
    pairing.loadPairedDevices();
    ASSERT_TRUE(startServer());
    auto phone = connectPhone();
    ASSERT_TRUE(QTest::qWaitFor([&] { return connection.connectedCount() == 1; }, 5000));

    // English and German, and English again in a larger font (desktops differ in theirs).
    const QFont standard = QApplication::font();
    QFont larger = standard;
    larger.setPointSizeF(standard.pointSizeF() * 1.4);
    struct Case {
        const char* name;
        bool german;
        QFont font;
    };
    for (const Case& c :
         { Case { "en", false, standard }, Case { "de", true, standard }, Case { "en, larger font", false, larger } }) {
        SCOPED_TRACE(c.name);
        const bool german = c.german;
        QApplication::setFont(c.font);
        if (german) {
            ASSERT_TRUE(installInterfaceTranslations(*qApp, QLocale(QLocale::German, QLocale::Germany)));
        } else {
            for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
                QCoreApplication::removeTranslator(translator);
                delete translator;
            }
        }
        DashboardWindow window(connection, pairing, health, appState, {});
        window.setTrayAvailable(true);
        window.present();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_GE(window.width(), 700);
        EXPECT_GE(window.height(), 560);
        const QSize opening = window.size();

        for (const bool smallest : { false, true }) {
            SCOPED_TRACE(smallest ? "at its smallest" : "as it opens");
            if (smallest)
                window.resize(window.minimumSizeHint());
            for (const auto tab :
                 { AppState::SidebarTab::overview, AppState::SidebarTab::health, AppState::SidebarTab::settings }) {
                SCOPED_TRACE(AppState::rawValue(tab).toStdString());
                appState.setSelectedTab(tab);
                QTest::qWait(20);
                const QStringList problems = clippings(window);
                EXPECT_TRUE(problems.isEmpty()) << problems.join(u"\n"_s).toStdString();
            }
        }

        // As the window opens, the whole identifier shows. Given less room, it is shortened
        // in the middle; its tooltip and "Copy" still give the whole one.
        appState.setSelectedTab(AppState::SidebarTab::overview);
        window.resize(opening);
        QTest::qWait(20);
        const auto identifiers = window.overviewTab()->findChildren<ElidedLabel*>(u"deviceIdentifier"_s);
        ASSERT_EQ(identifiers.size(), devices.size());
        for (ElidedLabel* identifier : identifiers) {
            EXPECT_TRUE(devices.contains(identifier->fullText()));
            EXPECT_EQ(identifier->text(), identifier->fullText());
            EXPECT_EQ(identifier->toolTip(), identifier->fullText());
            identifier->resize(identifier->minimumSizeHint());
            EXPECT_TRUE(identifier->text().contains(QChar(0x2026))) << identifier->text().toStdString();
            EXPECT_TRUE(identifier->text().startsWith(identifier->fullText().left(4)));
            EXPECT_TRUE(identifier->text().endsWith(identifier->fullText().right(4)));
        }
        ASSERT_FALSE(identifiers.front()->actions().isEmpty());
        identifiers.front()->actions().front()->trigger();
        EXPECT_EQ(QApplication::clipboard()->text(), identifiers.front()->fullText());
    }
    QApplication::setFont(standard);
}

// What keeps a tab from being cut off whatever the desktop's fonts: the scroll area passes
// its content's width on to the window, which then cannot be made narrower, and rows added
// later widen the window's minimum too.
TEST(VerticalScrollAreaTest, TheWindowIsNeverNarrowerThanTheScrolledContent)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* area = new VerticalScrollArea(&window);
    layout->addWidget(area);
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    auto* row = new QLabel(u"a row"_s);
    row->setMinimumWidth(500);
    rows->addWidget(row);
    area->setWidget(content);
    window.resize(200, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(20);
    EXPECT_GE(window.width(), 500);
    EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
    EXPECT_LE(content->width(), area->viewport()->width());

    auto* wider = new QLabel(u"a wider row"_s);
    wider->setMinimumWidth(800);
    rows->addWidget(wider);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.width() >= 800; }, 2000)) << window.width();
    EXPECT_LE(content->width(), area->viewport()->width());
}

} // namespace
} // namespace tovan::test
