#include "DirectoryListing.h"
#include "shared/HomePath.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>

using namespace Qt::StringLiterals;

namespace tovan {

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

QString resolve(const QString& requested, const QString& home)
{
    if (requested.isEmpty())
        return home;
    // Another user's home ("~name") is not offered: this one's instead.
    if (requested.startsWith(u'~') && requested != u"~" && !requested.startsWith(u"~/"))
        return home;
    return QFileInfo(expandHome(requested, home)).absoluteFilePath();
}

bool isInside(const QString& path, const QString& home)
{
    if (path == home)
        return true;
    const QString prefix = home.endsWith(u'/') ? home : home + u'/';
    return path.startsWith(prefix);
}

// The entry's type from the directory itself where the file system gives it; links (and
// file systems that give nothing) are asked about their target.
bool isDirectoryEntry(DIR* directory, const dirent& entry)
{
    if (entry.d_type == DT_DIR)
        return true;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN)
        return false;
    struct stat status { };
    if (::fstatat(::dirfd(directory), entry.d_name, &status, 0) != 0)
        return false;
    return S_ISDIR(status.st_mode);
}

int compareKeys(const QString& a, const QString& b)
{
    return a.compare(b);
}

int compareKeys(const QCollatorSortKey& a, const QCollatorSortKey& b)
{
    return a.compare(b);
}

// Directories first, then by each entry's key; names that compare equal keep a fixed
// order, by their code points. One key per name, then cheap comparisons: far less work
// than collating every pair again in a folder of many thousand entries.
template <class Key>
void sortByKeys(std::vector<FsEntry>& entries, const std::vector<Key>& keys)
{
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].isDirectory != entries[b].isDirectory)
            return entries[a].isDirectory;
        const int byKey = compareKeys(keys[a], keys[b]);
        return byKey != 0 ? byKey < 0 : entries[a].name < entries[b].name;
    });
    std::vector<FsEntry> sorted;
    sorted.reserve(entries.size());
    for (const std::size_t i : order)
        sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

void sortEntries(std::vector<FsEntry>& entries, const QLocale& locale)
{
    // Qt's sort keys ignore the case setting in the C locale; there, case-folded names
    // order as its case-insensitive comparison does.
    if (locale.language() == QLocale::C) {
        std::vector<QString> folded;
        folded.reserve(entries.size());
        for (const FsEntry& entry : entries)
            folded.push_back(entry.name.toCaseFolded());
        sortByKeys(entries, folded);
        return;
    }
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<QCollatorSortKey> keys;
    keys.reserve(entries.size());
    for (const FsEntry& entry : entries)
        keys.push_back(collator.sortKey(entry.name));
    sortByKeys(entries, keys);
}

} // namespace

Result<std::vector<FsEntry>> listDirectory(const QString& requestedPath, const QString& homeDirectory,
                                           const QLocale& locale)
{
    const QString home = QDir::cleanPath(homeDirectory);
    const QString path = QDir::cleanPath(resolve(requestedPath, home));
    if (!isInside(path, home))
        return Error { u"Access denied: path must be under home directory"_s };
    const QFileInfo info(path);
    if (!info.exists())
        return Error { u"Path not found"_s };
    if (!info.isDir())
        return Error { u"Not a directory"_s };

    const DirectoryHandle directory(::opendir(QFile::encodeName(path).constData()));
    if (!directory)
        return Error { qt_error_string(errno) };
    const QString parent = path.endsWith(u'/') ? path : path + u'/';
    std::vector<FsEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (!entry) {
            if (errno != 0)
                return Error { qt_error_string(errno) };
            break;
        }
        if (entry->d_name[0] == '.')
            continue;
        const QString name = QFile::decodeName(entry->d_name);
        entries.push_back(FsEntry { name, parent + name, isDirectoryEntry(directory.get(), *entry) });
    }
    sortEntries(entries, locale);
    return entries;
}

} // namespace tovan
