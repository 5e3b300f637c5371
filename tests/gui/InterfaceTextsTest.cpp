// The words and pictures of the interface: every icon drawn wherever the desktop's theme
// falls short, no character standing in for an icon, and the German translation complete
// and loaded the way the program loads it.

#include "InterfaceTest.h"

#include "gui/DashboardWindow.h"
#include "gui/HealthTab.h"
#include "gui/InterfaceTranslations.h"
#include "gui/InterfaceWidgets.h"
#include "gui/OverviewTab.h"
#include "gui/PairingWindow.h"
#include "gui/ServerSetupFlow.h"
#include "gui/StatusPresentation.h"
#include "gui/TrayMenu.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QLibraryInfo>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QTranslator>
#include <QXmlStreamReader>

#include <algorithm>
#include <map>
#include <utility>

using namespace Qt::StringLiterals;

namespace tovan::test {
namespace {

// (context, source) → translation, as written in a .ts file; unfinished ones map to "".
using Messages = std::map<std::pair<QString, QString>, QString>;

Messages readTranslations(const QString& path)
{
    Messages messages;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    QXmlStreamReader xml(&file);
    QString context, source;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"name"_s)
            context = xml.readElementText();
        else if (xml.name() == u"source"_s)
            source = xml.readElementText();
        else if (xml.name() == u"translation"_s) {
            const bool finished = xml.attributes().value(u"type"_s).isEmpty();
            const QString text = xml.readElementText();
            messages[{ context, source }] = finished ? text : QString();
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return messages;
}

QString germanSource()
{
    return QStringLiteral(TOVAN_SOURCE_DIR "/src/gui/translations/tovan_de.ts");
}

// Every text a window shows or tells a screen reader, visible or on a page not shown now.
QStringList textsOf(const QWidget& root)
{
    QStringList texts { root.windowTitle() };
    for (const QWidget* widget : root.findChildren<QWidget*>()) {
        // The tab bar's scroll arrows are Qt's own, in Qt's translation.
        if (qobject_cast<const QTabBar*>(widget->parentWidget()))
            continue;
        texts << widget->toolTip() << widget->accessibleName() << widget->windowTitle();
        for (const QAction* action : widget->actions())
            texts << action->text() << action->toolTip();
        // A link reads as its words.
        if (const auto* label = qobject_cast<const QLabel*>(widget))
            texts << (label->textFormat() == Qt::RichText ? QTextDocumentFragment::fromHtml(label->text()).toPlainText()
                                                          : label->text());
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
            texts << button->text();
        if (const auto* tabs = qobject_cast<const QTabBar*>(widget))
            for (int i = 0; i < tabs->count(); ++i)
                texts << tabs->tabText(i);
    }
    texts.removeAll(QString());
    return texts;
}

class InterfaceTextsTest : public InterfaceTest {
protected:
    ~InterfaceTextsTest() override
    {
        // Later tests read English.
        for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
    }

    // The windows in the states the tests look at: the setup flow, then the dashboard with
    // the pairing window open, and the tray menu.
    struct Windows {
        std::unique_ptr<DashboardWindow> dashboard;
        std::unique_ptr<TrayMenu> tray;
    };
    Windows makeWindows()
    {
        Windows windows { std::make_unique<DashboardWindow>(connection, pairing, health, appState),
                          std::make_unique<TrayMenu>(connection, pairing, appState) };
        windows.dashboard->setTrayAvailable(true);
        windows.dashboard->present();
        return windows;
    }
};

TEST(InterfaceIcons, EveryIconHasADrawingOfItsOwnInTheTextColour)
{
    const QString theme = QIcon::themeName();
    const QString fallback = QIcon::fallbackThemeName();
    // A desktop with no icon theme at all, as a bare X session may be.
    QIcon::setThemeName(u"tovan-no-such-theme"_s);
    QIcon::setFallbackThemeName(u"tovan-no-such-theme"_s);
    for (const QString& name : presentation::iconNames()) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(presentation::iconOrigin(name), presentation::IconOrigin::builtIn);
        const QPixmap pixmap = presentation::iconPixmap(name, 24, 2.0, Qt::red);
        ASSERT_FALSE(pixmap.isNull());
        EXPECT_EQ(pixmap.size(), QSize(48, 48)) << "drawn for the screen's pixel ratio";
        const QImage image = pixmap.toImage();
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (const QColor pixel = image.pixelColor(x, y); pixel.alpha() > 200) {
                    ++drawn;
                    EXPECT_EQ(pixel.rgb(), QColor(Qt::red).rgb());
                }
        EXPECT_GT(drawn, 40) << "an icon, not a blank";
    }
    EXPECT_FALSE(presentation::applicationIcon().pixmap(32).isNull());
    QIcon::setThemeName(theme);
    QIcon::setFallbackThemeName(fallback);
}

// Every opaque pixel of `image` is `tint`: one single-colour drawing.
bool drawnIn(const QImage& image, const QColor& tint)
{
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor pixel = image.pixelColor(x, y); pixel.alpha() > 200) {
                if (pixel.rgb() != tint.rgb())
                    return false;
                ++drawn;
            }
    return drawn > 0;
}

// The current theme's own file of exactly `fileName`, looked for as a person would.
bool themeFolderHolds(const QString& themeFolder, const QString& fileName)
{
    QDirIterator files(themeFolder, { fileName + u".svg"_s, fileName + u".png"_s }, QDir::Files,
                       QDirIterator::Subdirectories);
    return files.hasNext();
}

// One style per theme: the theme's single-colour drawing where it has exactly that icon,
// ours where it has not, never its full-colour one beside them and never a picture that a
// shorter name stands for.
TEST(InterfaceIcons, OneIconStylePerTheme)
{
    const QString theme = QIcon::themeName();
    const QStringList paths = QIcon::themeSearchPaths();
    // Offscreen, Qt looks in no system folder unless told.
    QIcon::setThemeSearchPaths(paths + QStringList { u"/usr/share/icons"_s });
    int themesSeen = 0;
    for (const QString& name : { u"Adwaita"_s, u"breeze"_s }) {
        const QString folder = u"/usr/share/icons/"_s + name;
        if (!QDir(folder).exists())
            continue;
        ++themesSeen;
        SCOPED_TRACE(name.toStdString());
        QIcon::setThemeName(name);
        for (const QString& icon : presentation::iconNames()) {
            SCOPED_TRACE(icon.toStdString());
            const bool themeHasIt = themeFolderHolds(folder, icon + u"-symbolic"_s);
            EXPECT_EQ(presentation::iconOrigin(icon),
                      themeHasIt ? presentation::IconOrigin::theme : presentation::IconOrigin::builtIn);
            EXPECT_TRUE(drawnIn(presentation::iconPixmap(icon, 24, 1.0, Qt::blue).toImage(), Qt::blue));
        }
    }
    if (themesSeen == 0)
        GTEST_SKIP() << "neither Adwaita nor Breeze is installed";
    EXPECT_EQ(presentation::iconOrigin(u"go-home"_s), presentation::IconOrigin::theme)
        << "the desktop's where it has it";

    // A theme with only a shorter name's symbolic drawing and a full-colour one of the full
    // name (as Breeze has for weather-clear-night): neither stands in for ours.
    QTemporaryDir themes;
    const QString root = themes.filePath(u"tovan-test-theme"_s);
    ASSERT_TRUE(QDir().mkpath(root + u"/symbolic"_s) && QDir().mkpath(root + u"/48"_s));
    const auto write = [](const QString& path, const QByteArray& text) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    ASSERT_TRUE(write(root + u"/index.theme"_s,
                      "[Icon Theme]\nName=Test\nDirectories=symbolic,48\n\n[symbolic]\nSize=16\nMinSize=8\n"
                      "MaxSize=512\nType=Scalable\n\n[48]\nSize=48\nType=Fixed\n"));
    const QByteArray globe = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">)"
                             R"(<circle cx="8" cy="8" r="7" fill="#888"/></svg>)";
    ASSERT_TRUE(write(root + u"/symbolic/weather-symbolic.svg"_s, globe));
    ASSERT_TRUE(write(root + u"/48/weather-clear-night.svg"_s, globe));
    QIcon::setThemeSearchPaths({ themes.path() });
    QIcon::setThemeName(u"tovan-test-theme"_s);
    EXPECT_EQ(presentation::iconOrigin(u"weather-clear-night"_s), presentation::IconOrigin::builtIn);
    const QImage ours = presentation::iconPixmap(u"weather-clear-night"_s, 16, 1.0, Qt::blue).toImage();
    EXPECT_TRUE(drawnIn(ours, Qt::blue));
    int opaque = 0;
    for (int y = 0; y < ours.height(); ++y)
        for (int x = 0; x < ours.width(); ++x)
            opaque += ours.pixelColor(x, y).alpha() > 200 ? 1 : 0;
    EXPECT_LT(opaque, ours.width() * ours.height() / 3) << "our crescent's outline, not the theme's filled globe";

    QIcon::setThemeName(theme);
    QIcon::setThemeSearchPaths(paths);
}

// A tray that cannot draw transparency gets an icon without transparent corners.
TEST(InterfaceIcons, TheEmbeddedTrayIconFillsItsSquare)
{
    for (const bool embedded : { false, true }) {
        SCOPED_TRACE(embedded ? "XEmbed" : "StatusNotifierItem");
        const QImage image = presentation::trayIcon(embedded).pixmap(22).toImage();
        ASSERT_FALSE(image.isNull());
        const QColor corner = image.pixelColor(0, 0);
        EXPECT_EQ(corner.alpha() == 255, embedded) << "corner alpha " << corner.alpha();
    }
}

TEST_F(InterfaceTextsTest, EveryIconShownIsKnownDrawnAndNoCharacterStandsInForOne)
{
    Windows windows = makeWindows();
    ASSERT_TRUE(startServer());
    appState.setShowServerSetup(false);
    appState.setShowPairingModal(true);
    ASSERT_TRUE(windows.dashboard->pairingWindow()->isVisible());

    const auto symbols = windows.dashboard->findChildren<SymbolLabel*>();
    ASSERT_FALSE(symbols.isEmpty());
    for (const SymbolLabel* symbol : symbols) {
        EXPECT_TRUE(presentation::iconNames().contains(symbol->symbolName())) << symbol->symbolName().toStdString();
        EXPECT_FALSE(symbol->pixmap().isNull()) << symbol->symbolName().toStdString();
    }
    for (const QAbstractButton* button : windows.dashboard->findChildren<QAbstractButton*>()) {
        // The tab bar's scroll arrows are the style's own.
        if (button->text().isEmpty() && qobject_cast<const QToolButton*>(button)
            && !qobject_cast<const QTabBar*>(button->parentWidget())) {
            EXPECT_FALSE(button->icon().isNull() || button->accessibleName().isEmpty())
                << button->objectName().toStdString() << ": a button without words needs an icon and a name";
        }
    }

    QStringList texts = textsOf(*windows.dashboard);
    for (const QAction* action : windows.tray->menu()->actions())
        texts << action->text();
    for (const QString& text : texts)
        for (const QChar c : text)
            EXPECT_FALSE(c.category() == QChar::Symbol_Other || c.category() == QChar::Symbol_Math)
                << "symbol character in " << text.toStdString();
}

TEST_F(InterfaceTextsTest, GermanTranslationIsCompleteAndTheProgramFindsIt)
{
    const Messages german = readTranslations(germanSource());
    ASSERT_FALSE(german.empty());
    for (const auto& [key, translation] : german) {
        SCOPED_TRACE(key.first.toStdString() + ": " + key.second.toStdString());
        EXPECT_FALSE(translation.isEmpty()) << "untranslated";
        for (const QString& placeholder : { u"%1"_s, u"%2"_s })
            EXPECT_EQ(key.second.contains(placeholder), translation.contains(placeholder));
    }

    // Loaded as the program loads it: from beside the program, in the desktop's language.
    ASSERT_TRUE(installInterfaceTranslations(*qApp, QLocale(QLocale::German, QLocale::Germany)));
    for (const auto& [key, translation] : german)
        EXPECT_EQ(QCoreApplication::translate(key.first.toUtf8().constData(), key.second.toUtf8().constData()),
                  translation)
            << key.second.toStdString();
    // Qt's own buttons come along where the system has them.
    if (QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + u"/qtbase_de.qm"_s)) {
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), u"Abbrechen"_s);
    }
}

TEST_F(InterfaceTextsTest, TranslationHoldsEveryTextOfTheSources)
{
    const QString lupdate = QStringLiteral(TOVAN_LUPDATE);
    if (lupdate.isEmpty())
        GTEST_SKIP() << "lupdate is not installed (qt6-l10n-tools)";
    QStringList sources;
    const QDir gui(QStringLiteral(TOVAN_SOURCE_DIR "/src/gui"));
    for (const QString& file : gui.entryList({ u"*.cpp"_s, u"*.h"_s }, QDir::Files))
        sources << gui.filePath(file);
    // The desktop application's own windows and dialogs.
    for (const char* file : { "DesktopInterface.cpp", "TovanServerApp.cpp" })
        sources << QStringLiteral(TOVAN_SOURCE_DIR "/src/app/") + QString::fromLatin1(file);
    const QString extracted = home.filePath(u"extracted.ts"_s);
    QProcess run;
    run.start(lupdate, sources + QStringList { u"-silent"_s, u"-locations"_s, u"none"_s, u"-ts"_s, extracted });
    ASSERT_TRUE(run.waitForFinished(60000));
    ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();

    const Messages german = readTranslations(germanSource());
    for (const auto& [key, translation] : readTranslations(extracted))
        EXPECT_TRUE(german.contains(key))
            << "not in the German translation: " << key.first.toStdString() << ": " << key.second.toStdString();
}

// In German, every text of every window and dialog is one of the German file's
// translations (with its placeholders filled) or data: a text that reaches the screen
// without tr() shows up here as English.
TEST_F(InterfaceTextsTest, InGermanEveryTextShownIsATranslation)
{
    const Messages german = readTranslations(germanSource());
    std::vector<QRegularExpression> translations;
    static const QRegularExpression placeholder(u"%[1-9]"_s);
    for (const auto& [key, translation] : german) {
        QStringList pieces;
        for (const QString& piece : translation.split(placeholder))
            pieces << QRegularExpression::escape(piece);
        translations.emplace_back(QRegularExpression::anchoredPattern(pieces.join(u".+"_s)),
                                  QRegularExpression::DotMatchesEverythingOption);
    }
    const QString deviceID = u"8C2F41D7-3A6B-4E0F-9D15-7B0C2E9A4F61"_s;
    // Names and values that are the same in every language.
    const QSet<QString> data { u"Claude Code"_s, u"Cursor"_s, deviceID };
    static const QRegularExpression digitsOnly(u"^[0-9 …-]+$"_s);
    const auto isTranslated = [&](const QString& text) {
        return data.contains(text) || digitsOnly.match(text).hasMatch()
            || std::any_of(translations.begin(), translations.end(),
                           [&](const QRegularExpression& t) { return t.match(text).hasMatch(); });
    };
    ASSERT_TRUE(installInterfaceTranslations(*qApp, QLocale(QLocale::German, QLocale::Germany)));

    storePairing(deviceID);
    pairing.loadPairedDevices();
    installClaude("echo 1.0\n");
    Windows windows = makeWindows();
    EXPECT_EQ(windows.dashboard->setupFlow()->title(), u"Tovan wohnt in Ihrer Kontrollleiste"_s);
    QStringList texts = textsOf(*windows.dashboard);
    ASSERT_TRUE(startServer());
    appState.setShowServerSetup(false);
    appState.setShowPairingModal(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pairing.currentCodeDigits().isEmpty(); }, 5000));
    texts << textsOf(*windows.dashboard) << textsOf(*windows.dashboard->pairingWindow());
    appState.setShowPairingModal(false);
    for (const QAction* action : windows.tray->menu()->actions())
        texts << action->text() << action->toolTip();
    texts << windows.tray->icon().toolTip();

    // The dialogs: unpairing, updating an agent program, quitting without a tray.
    appState.setSelectedTab(AppState::SidebarTab::overview);
    ASSERT_FALSE(windows.dashboard->overviewTab()->deviceRows().isEmpty());
    windows.dashboard->overviewTab()->deviceRows().front()->findChild<QToolButton*>(u"unpairButton"_s)->click();
    QMessageBox* unpair = waitForMessageBox(windows.dashboard.get(), u"unpairConfirmation"_s);
    ASSERT_TRUE(unpair);
    texts << textsOf(*unpair) << unpair->informativeText();
    unpair->reject();
    appState.setSelectedTab(AppState::SidebarTab::health);
    health.refreshAgentSetup();
    ASSERT_TRUE(QTest::qWaitFor([&] { return windows.dashboard->healthTab()->claudeRow()->offersUpdate(); }, 10000));
    for (QPushButton* button : windows.dashboard->healthTab()->claudeRow()->findChildren<QPushButton*>())
        if (button->isVisible() && button->isEnabled())
            button->click();
    QMessageBox* update = waitForMessageBox(windows.dashboard.get(), u"updateConfirmation"_s);
    ASSERT_TRUE(update);
    texts << textsOf(*update);
    update->reject();
    windows.dashboard->setTrayAvailable(false);
    windows.dashboard->close();
    QMessageBox* quit = waitForMessageBox(windows.dashboard.get(), u"quitConfirmation"_s);
    ASSERT_TRUE(quit);
    texts << textsOf(*quit) << quit->informativeText();
    quit->reject();

    QTabBar& tabs = *windows.dashboard->tabBar();
    EXPECT_EQ((QStringList { tabs.tabText(0), tabs.tabText(1), tabs.tabText(2) }),
              (QStringList { u"Übersicht"_s, u"Zustand"_s, u"Einstellungen"_s }));
    EXPECT_TRUE(texts.contains(u"Tovan läuft"_s));
    texts.removeDuplicates();
    texts.removeAll(QString());
    for (const QString& text : texts)
        EXPECT_TRUE(isTranslated(text)) << "not a German text: " << text.toStdString();
}

// The fault this guards against, caught in the sources: a text put on screen as a literal,
// not through tr().
TEST(InterfaceSources, NoLiteralTextIsPutOnScreenWithoutTr)
{
    static const QRegularExpression literalOnScreen(
        uR"(\b(setText|setWindowTitle|setInformativeText|setDetailedText|setToolTip|setAccessibleName|setStatusTip|)"
        uR"(setPlaceholderText|addButton|addAction|addTab|showMessage|QLabel|QPushButton|QAction|makeHeading|)"
        uR"(makeSecondaryLabel|showWarning)\s*\(\s*(QStringLiteral\s*\(|QLatin1String\s*\(|u8?"|"))"_s);
    QStringList files;
    for (const QString& folder : { u"src/gui"_s, u"src/app"_s }) {
        const QDir dir(QStringLiteral(TOVAN_SOURCE_DIR) + u'/' + folder);
        for (const QString& name : dir.entryList({ u"*.cpp"_s, u"*.h"_s }, QDir::Files))
            files << dir.filePath(name);
    }
    ASSERT_FALSE(files.isEmpty());
    for (const QString& path : files) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i)
            EXPECT_FALSE(literalOnScreen.match(lines.at(i)).hasMatch())
                << path.toStdString() << ":" << i + 1 << ": " << lines.at(i).trimmed().toStdString();
    }
}

} // namespace
} // namespace tovan::test
