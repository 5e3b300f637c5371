/*
 * Reads and writes single settings under prefixed keys, opening a QSettings on the INI file for
 * each call. The setters and remove() finish in syncAndReport(), which writes to disk at once; a
 * failed write is only logged, so callers are not told of it.
 */
#include "Settings.h"

#include "KeyPrefix.h"
#include "XdgDirectories.h"

#include <QLoggingCategory>
#include <QSettings>
#include <QVariant>

Q_LOGGING_CATEGORY(lcSettings, "Settings")

namespace tovan {

namespace {

void syncAndReport(QSettings& settings)
{
    // status() can show a failed write only once it was tried, so sync() goes first.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qCWarning(lcSettings, "Settings could not be written to %s", qPrintable(settings.fileName()));
}

} // namespace

Settings::Settings(QString filePath)
    : m_filePath(std::move(filePath))
{
}

QString Settings::defaultFilePath(const XdgDirectories& directories)
{
    return directories.applicationConfigDir() + QStringLiteral("/settings.ini");
}

QString Settings::storedKey(QStringView suffix)
{
    return withSharedKeyPrefix(suffix);
}

bool Settings::contains(QStringView suffix) const
{
    return QSettings(m_filePath, QSettings::IniFormat).contains(storedKey(suffix));
}

void Settings::remove(QStringView suffix)
{
    QSettings settings(m_filePath, QSettings::IniFormat);
    settings.remove(storedKey(suffix));
    syncAndReport(settings);
}

std::optional<QString> Settings::string(QStringView suffix) const
{
    const QVariant value = QSettings(m_filePath, QSettings::IniFormat).value(storedKey(suffix));
    // A missing key gives an invalid variant, and an unquoted comma in the file (a, b) reads back
    // as a string list; both count as absent.
    if (value.metaType().id() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

void Settings::setString(QStringView suffix, const QString& value)
{
    QSettings settings(m_filePath, QSettings::IniFormat);
    settings.setValue(storedKey(suffix), value);
    syncAndReport(settings);
}

bool Settings::boolean(QStringView suffix) const
{
    // The INI file hands back text: 0 and false read as false, other text such as yes as true.
    return QSettings(m_filePath, QSettings::IniFormat).value(storedKey(suffix), false).toBool();
}

void Settings::setBoolean(QStringView suffix, bool value)
{
    QSettings settings(m_filePath, QSettings::IniFormat);
    settings.setValue(storedKey(suffix), value);
    syncAndReport(settings);
}

} // namespace tovan
