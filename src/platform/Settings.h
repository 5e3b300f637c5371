#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace tovan {

struct XdgDirectories;

// The host's user defaults: an INI file read and written through QSettings. Every key is
// given as a suffix (".serverInstanceID") and stored behind the shared key prefix
// ("dev.tovan.serverInstanceID").
//
// A value type holding only the file's path; each call uses its own QSettings, which Qt
// keeps coherent within the process, so copies may be used from any thread at once.
class Settings {
public:
    explicit Settings(QString filePath);

    // $XDG_CONFIG_HOME/tovan/settings.ini
    static QString defaultFilePath(const XdgDirectories& directories);

    const QString& filePath() const { return m_filePath; }
    static QString storedKey(QStringView suffix);

    bool contains(QStringView suffix) const;
    void remove(QStringView suffix);

    // Absent when the key is missing or holds another kind of value.
    std::optional<QString> string(QStringView suffix) const;
    void setString(QStringView suffix, const QString& value);

    // False when missing.
    bool boolean(QStringView suffix) const;
    void setBoolean(QStringView suffix, bool value);

private:
    QString m_filePath;
};

} // namespace tovan
