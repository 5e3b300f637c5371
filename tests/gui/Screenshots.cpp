// Draws every window of the interface in its states, in a light and a dark palette, and
// writes them as PNG files for a person to look at. Run under a real (virtual) X display
// by scripts/screenshots.sh; not part of the test run.

#include "InterfaceTest.h"

#include "gui/DashboardWindow.h"
#include "gui/InterfaceTranslations.h"
#include "gui/PairingWindow.h"
#include "gui/ServerSetupFlow.h"
#include "gui/TrayMenu.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QThreadPool>

#include <cstdio>
#include <memory>

using namespace Qt::StringLiterals;

namespace tovan::test {
namespace {

// Colours set without a group apply to the active, inactive and disabled states alike.
QPalette darkPalette()
{
    QPalette palette;
    const QColor window(0x2b, 0x2b, 0x2e), base(0x1e, 0x1e, 0x20), text(0xe8, 0xe8, 0xea);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, QColor(0x3d, 0x8b, 0xfd));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0xa0));
    palette.setColor(QPalette::Mid, QColor(0x4a, 0x4a, 0x50));
    // The bevels: a dark desktop's own palette sets them too, or disabled text is etched in white.
    palette.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x50));
    // The shades keep their order around the button colour 0x3a: Light 0x4a and Midlight 0x40
    // above it, Dark 0x18 and Shadow 0x10 below.
    palette.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x44));
    palette.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
    palette.setColor(QPalette::Shadow, QColor(0x10, 0x10, 0x10));
    // These must come after the general colours above, which would otherwise overwrite the
    // disabled ones.
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x86));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x86));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x86));
    return palette;
}

// A picture taken before its state arrived would mislead whoever looks at it: say so.
void waited(bool arrived, const char* what)
{
    // Only a message: the picture is still taken, and the exit status does not change.
    if (!arrived)
        std::printf("timed out waiting for %s\n", what);
}

// Borrows the test fixture for its server, pairing and phones, without the test runner. main()
// builds it and calls run() directly, so SetUp() and TearDown() are not called.
class ScreenshotHost : public InterfaceTest {
public:
    explicit ScreenshotHost(QString folder)
        : m_folder(std::move(folder))
    {
    }

    // Pure virtual in testing::Test; without this empty body the class could not be instantiated.
    void TestBody() override { }

    int run()
    {
        // Stored before any window exists, so both themes start with two paired devices. drawAll()
        // pairs one more and does not remove it, so the dark pass can show it from the start.
        storePairing(u"8C2F41D7-3A6B-4E0F-9D15-7B0C2E9A4F61"_s);
        storePairing(u"F03A9B12-55C4-4D8E-A1B7-2C6E0D94B3A8"_s);
        pairing.loadPairedDevices();
        installClaude("echo 1.0\n");
        health.setAgentSessionCount(1);
        health.setTerminalSessionCount(2);
        int failures = 0;
        for (const bool dark : { false, true }) {
            // Set before drawAll() builds its windows. The light pass uses the style's own
            // palette, so the style must have been chosen by then.
            QApplication::setPalette(dark ? darkPalette() : QApplication::style()->standardPalette());
            failures += drawAll(dark ? u"dark"_s : u"light"_s);
        }
        return failures;
    }

private:
    // A null window stands for the whole primary screen, which is how a menu lying over another
    // window gets into one picture.
    bool save(QWidget* window, const QString& name)
    {
        // Runs the event loop for a moment, so pending layout and painting reach the screen before
        // it is grabbed.
        QTest::qWait(150);
        QScreen* screen = window ? window->screen() : QGuiApplication::primaryScreen();
        const QPixmap shot = window ? screen->grabWindow(window->winId()) : screen->grabWindow(0);
        const QString path = m_folder + u'/' + name + u".png"_s;
        const bool saved = !shot.isNull() && shot.save(path);
        std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
        return saved;
    }

    // A standalone tray from the distribution, in its own (GTK) colours.
    static bool startTray(QProcess& tray)
    {
        // Empty when the program is not installed; the caller then draws the menu over the
        // dashboard.
        const QString program = QStandardPaths::findExecutable(u"trayer"_s);
        if (program.isEmpty())
            return false;
        // The height is given in device pixels: 28 becomes 56 at a pixel ratio of 2.
        tray.start(program,
                   { u"--edge"_s, u"top"_s, u"--align"_s, u"center"_s, u"--widthtype"_s, u"request"_s, u"--height"_s,
                     QString::number(int(28 * qApp->devicePixelRatio())), u"--transparent"_s, u"false"_s,
                     u"--SetDockType"_s, u"true"_s });
        // A started process is not yet a tray: it still has to register with the display, so Qt is
        // asked until it sees one.
        return tray.waitForStarted(5000)
            && QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
    }

    // A real click through the X server, as a person's on the tray icon.
    static void clickOnScreen(QPoint point)
    {
        // Qt counts in device-independent pixels and xdotool in real ones: at a ratio of 2, the
        // point (100, 10) becomes (200, 20). A missing xdotool also gives a nonzero result below.
        const QPoint pixels = point * qApp->devicePixelRatio();
        if (QProcess::execute(
                u"xdotool"_s,
                { u"mousemove"_s, QString::number(pixels.x()), QString::number(pixels.y()), u"click"_s, u"1"_s })
            != 0)
            std::printf("xdotool could not click\n");
    }

    // Takes an area in Qt's screen coordinates and scales it to the grabbed picture's pixels. At a
    // ratio of 2, an area of 300 by 200 at (400, 0) is cut as 600 by 400 at (800, 0). The caller
    // widens its area, which may reach past the screen's edge, so only the part inside is copied.
    bool saveScreenArea(const QRect& area, const QString& name)
    {
        const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
        const qreal ratio = screen.devicePixelRatio();
        const QRect pixels(area.topLeft() * ratio, area.size() * ratio);
        const QString path = m_folder + u'/' + name + u".png"_s;
        const bool saved = !screen.isNull() && screen.copy(pixels.intersected(screen.rect())).save(path);
        std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
        return saved;
    }

    // Does nothing when no visible button has this text; the next picture then shows the same
    // state again.
    static void click(QWidget* within, const QString& text)
    {
        for (QPushButton* button : within->findChildren<QPushButton*>())
            if (button->isVisible() && button->text() == text) {
                // Stops after one click: the click may bring up a page with a button of the same
                // text, such as Continue, and going on could press that too.
                button->click();
                return;
            }
    }

    int drawAll(const QString& theme)
    {
        int failures = 0;
        // Adds one failure for a picture that could not be written and one for each clipping
        // found. A null window has no widgets to check.
        const auto shot = [&](QWidget* window, const QString& name) {
            if (!save(window, name + u'-' + theme))
                ++failures;
            // What the picture shows, checked: nothing cut off at a side, no sideways scrolling.
            if (window) {
                for (const QString& problem : clippings(*window)) {
                    std::printf("CLIPPED %s-%s: %s\n", qPrintable(name), qPrintable(theme), qPrintable(problem));
                    ++failures;
                }
            }
        };
        // The pass before leaves the server running, so the state is put back here; otherwise the
        // dark pictures would not begin where the light ones did.
        connection.stop();
        appState.setShowPairingModal(false);
        appState.setSelectedTab(AppState::SidebarTab::overview);
        appState.setShowServerSetup(true);
        DashboardWindow window(connection, pairing, health, appState, {});
        window.setTrayAvailable(true);
        // What a user of the package sees: no update feed.
        window.setUpdates(false, QString(), InstalledFrom::package);
        window.present();
        waited(QTest::qWaitForWindowExposed(&window), "a window to show");

        // Looked up through tr() in the flow's own context, so the texts match the buttons in
        // whatever language is installed.
        const QStringList next { ServerSetupFlow::tr("Continue"), ServerSetupFlow::tr("Start listening"),
                                 ServerSetupFlow::tr("Continue"), ServerSetupFlow::tr("Continue") };
        // Five steps but four buttons: each picture is taken before the click that leaves its
        // step, and the last step is not left by a click.
        for (int step = 0; step < 5; ++step) {
            shot(&window, u"setup-%1-%2"_s.arg(step + 1).arg(ServerSetupFlow::rawValue(ServerSetupFlow::Step(step))));
            if (step < next.size())
                click(window.setupFlow(), next.at(step));
        }
        // Nothing in this function has started the server so far; it comes up through the setup's
        // own buttons.
        waited(waitForStatus(ConnectionManager::Status::advertising), "the server to advertise");
        appState.setShowServerSetup(false);
        // Kept in a variable to the end of the function, so the phone is still there when the
        // dashboard is drawn.
        auto phone = connectPhone();
        waited(QTest::qWaitFor([&] { return connection.connectedCount() == 1; }, 5000), "the phone to connect");
        shot(&window, u"dashboard-overview"_s);
        appState.setSelectedTab(AppState::SidebarTab::health);
        shot(&window, u"dashboard-health"_s);
        appState.setSelectedTab(AppState::SidebarTab::settings);
        window.setLaunchAtLogin(true);
        shot(&window, u"dashboard-settings"_s);
        appState.setSelectedTab(AppState::SidebarTab::overview);

        // The dashboard shows and hides this window by following the appState flag, which is why
        // show() is not called on it here.
        PairingWindow* pairingWindow = window.pairingWindow();
        appState.setShowPairingModal(true);
        waited(QTest::qWaitForWindowExposed(pairingWindow), "a window to show");
        waited(QTest::qWaitFor([&] { return !pairing.qrImage().isNull(); }, 5000), "the QR picture");
        shot(pairingWindow, u"pairing-code"_s);
        waited(pairPhone(pairing.currentCodeDigits(), u"2D7E0B44-91AF-4C3B-8E62-5A1F7C03D9E5"_s), "a phone to pair");
        waited(QTest::qWaitFor([&] { return pairingWindow->page() == PairingWindow::Page::paired; }, 5000), "Paired");
        shot(pairingWindow, u"pairing-paired"_s);
        // Done ends the confirmation as well as closing the window, so the next opening shows the
        // stopped server and not the old pairing.
        click(pairingWindow, PairingWindow::tr("Done"));
        connection.stop();
        appState.setShowPairingModal(true);
        waited(QTest::qWaitForWindowExposed(pairingWindow), "a window to show");
        shot(pairingWindow, u"pairing-server-stopped"_s);
        appState.setShowPairingModal(false);

        // The tray icon in a real tray, and its menu as a click on it opens it.
        TrayMenu* tray = nullptr;
        std::unique_ptr<TrayMenu> trayOwner;
        QProcess trayProgram;
        connection.start();
        waited(waitForStatus(ConnectionManager::Status::advertising), "the server to advertise");
        if (startTray(trayProgram)) {
            // Created only now that a tray is there to take the icon.
            trayOwner = std::make_unique<TrayMenu>(connection, pairing, appState);
            tray = trayOwner.get();
            waited(QTest::qWaitFor([&] { return tray->icon().geometry().isValid(); }, 5000), "the tray icon");
            // The tray may still be arranging itself once the geometry is valid, so it is read
            // again after a pause and the click lands on the final place.
            QTest::qWait(300);
            const QRect icon = tray->icon().geometry();
            clickOnScreen(icon.center());
            waited(QTest::qWaitFor([&] { return tray->menu()->isVisible(); }, 5000), "the menu to open");
            QTest::qWait(150);
            // Covers icon and menu together with some surroundings: if they span x from 500 to
            // 700, the picture runs from about 380 to 820.
            const QRect area = icon.united(tray->menu()->geometry()).adjusted(-120, -8, 120, 8);
            if (!saveScreenArea(area, u"tray-menu-"_s + theme))
                ++failures;
            tray->menu()->hide();
            // The icon goes while its tray is still running. Waiting for the tray to exit then
            // keeps the old one from being taken for the new one in the next pass.
            trayOwner.reset();
            trayProgram.terminate();
            trayProgram.waitForFinished(5000);
        } else {
            std::printf("no tray program (trayer): the menu is drawn over the dashboard instead\n");
            trayOwner = std::make_unique<TrayMenu>(connection, pairing, appState);
            tray = trayOwner.get();
            // popup() returns at once, where exec() would block until the menu closes. The menu
            // opens 220 pixels in from the window's right edge: at x 680 in a window 900 wide.
            tray->menu()->popup(window.geometry().topLeft() + QPoint(window.width() - 220, 4));
            waited(QTest::qWaitForWindowExposed(tray->menu()), "a window to show");
            shot(nullptr, u"tray-menu"_s);
            tray->menu()->hide();
        }

        // Without a tray the window is where Tovan lives, and the setup says so.
        window.setTrayAvailable(false);
        appState.setShowServerSetup(true);
        shot(&window, u"setup-1-welcome-no-tray"_s);
        appState.setShowServerSetup(false);
        return failures;
    }

    // Absolute, so the printed paths are complete and do not depend on the working directory.
    const QString m_folder;
};

} // namespace
} // namespace tovan::test

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // A fixed style makes the pictures comparable between desktops; it also supplies the light
    // palette.
    QApplication::setStyle(QStyleFactory::create(u"Fusion"_s));
    // In the language the session asks for (LANGUAGE, LANG), as the program itself.
    tovan::installInterfaceTranslations(app);
    // Read after QApplication has removed the options it handles itself. The first argument is the
    // folder, the second the icon theme.
    const QStringList arguments = QApplication::arguments();
    const QString folder = arguments.size() > 1 ? arguments.at(1) : u"build/screenshots"_s;
    // The icon theme a desktop would have (GNOME's Adwaita unless told another, such as KDE's breeze).
    if (arguments.size() > 2)
        QIcon::setThemeName(arguments.at(2));
    else if (QIcon::themeName().isEmpty() || QIcon::themeName() == u"hicolor"_s)
        QIcon::setThemeName(u"Adwaita"_s);
    QDir().mkpath(folder);
    int failures = 0;
    {
        // The block destroys the host, with its server and windows, before the wait below and
        // while the application object still exists.
        tovan::test::ScreenshotHost host(QDir(folder).absolutePath());
        failures = host.run();
    }
    // Work still in the pool may use Qt, so it has to finish before the application object goes.
    QThreadPool::globalInstance()->waitForDone();
    // The count itself is not returned: exit statuses keep only eight bits on Linux, so 256
    // failures would read as success.
    return failures == 0 ? 0 : 1;
}
