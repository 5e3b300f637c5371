#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

class QCoreApplication;

namespace tovan {

// The folders holding the interface's .qm files: share/tovan-server/translations beside the
// program's bin folder, which is both the installed layout and the build tree's.
QStringList interfaceTranslationDirectories();

// Installs the interface's translation and Qt's own (the standard buttons and dialogs) for
// `locale`, the desktop's language unless told otherwise. English needs none; a language
// without a translation stays English. Returns whether the interface's own was found.
bool installInterfaceTranslations(QCoreApplication& app, const QLocale& locale = QLocale(),
                                  const QStringList& directories = interfaceTranslationDirectories());

} // namespace tovan
