/*
 * Loads and installs the interface's translators: Qt's own texts from Qt's translation folder,
 * then the program's from the directories given. Translators are made as children of the
 * application, so an installed one lives as long as it does; one that loads nothing is deleted.
 */
#include "InterfaceTranslations.h"

#include "InterfaceLogging.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

using namespace Qt::StringLiterals;

namespace tovan {

QStringList interfaceTranslationDirectories()
{
    return { QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(u"../share/tovan-server/translations"_s) };
}

bool installInterfaceTranslations(QCoreApplication& app, const QLocale& locale, const QStringList& directories)
{
    // Qt's own texts first, so a missing one of ours never hides them.
    auto* qtTexts = new QTranslator(&app);
    if (qtTexts->load(locale, u"qtbase"_s, u"_"_s, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qtTexts);
    else
        delete qtTexts;

    auto* ours = new QTranslator(&app);
    // The order of the directories decides: the first one with a fitting file wins and later ones
    // are not tried.
    for (const QString& directory : directories) {
        if (ours->load(locale, u"tovan"_s, u"_"_s, directory)) {
            QCoreApplication::installTranslator(ours);
            qCDebug(lcInterface, "Interface texts in %s from %s", qUtf8Printable(ours->language()),
                    qUtf8Printable(ours->filePath()));
            return true;
        }
    }
    // Reached when no directory had a fitting file, or when the list was empty.
    delete ours;
    if (locale.language() != QLocale::English && locale.language() != QLocale::C)
        qCInfo(lcInterface, "No interface translation for %s; the interface stays in English",
               qUtf8Printable(locale.name()));
    return false;
}

} // namespace tovan
