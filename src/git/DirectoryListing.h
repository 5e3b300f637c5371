#pragma once

#include "shared/FilesystemMessages.h"
#include "shared/Result.h"
#include "shared/WireRecord.h"

#include <QLocale>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

// One directory's entries in the phone's order, each name kept as the UTF-8 the phone
// receives. A folder of a hundred thousand entries is read, sorted and written without
// turning every name into UTF-16 and back: names of ASCII alone (nearly all of them) are
// used as the directory gives them; any other name goes through QFile::decodeName() and
// QString::toUtf8() as before, so bytes that are not UTF-8 reach the phone the same way.
//
// `read`: the directory `requestedPath` names, confined to the home directory and
// everything below it. Empty, "~" or "~/…" name the home directory (any other "~…" is the
// home directory itself); anything else is taken as it is, a relative path from the host's
// current directory. The path is standardised lexically ("." and ".." folded, symbolic
// links left alone) before the home check, so a link inside home that points elsewhere can
// be listed.
//
// Entries: hidden ones (names beginning with ".") skipped, directories (a link to one
// counts) before files, each group in `locale`'s case-insensitive order. Errors are the
// phone's texts: "Access denied: path must be under home directory", "Path not found",
// "Not a directory", or the system's description of a failed read.
class ListedDirectory {
public:
    static Result<ListedDirectory> read(const QString& requestedPath, const QString& homeDirectory,
                                        const QLocale& locale = QLocale());

    std::size_t size() const { return m_entries.size(); }
    // The directory's path with a final "/", as the phone receives it.
    std::string_view parent() const { return m_parent; }
    std::string_view name(std::size_t i) const { return { m_names.data() + m_entries[i].offset, m_entries[i].length }; }
    bool isDirectory(std::size_t i) const { return m_entries[i].isDirectory; }

    // The entries as the records they stand for (FsEntry), names in UTF-16 as decoded.
    std::vector<FsEntry> entries() const;

private:
    // A name that is not ASCII alone, in UTF-16: for the order, and for entries().
    struct WideName {
        QString name;
        QString folded; // for the C locale's order only
    };
    struct Entry {
        std::size_t offset = 0;
        std::uint32_t length = 0;
        std::uint32_t wide = kAscii; // index into m_wide
        bool isDirectory = false;
    };
    static constexpr std::uint32_t kAscii = UINT32_MAX;
    class Order;

    void add(const char* name, bool isDirectory);
    void sort(const QLocale& locale);
    void sortByFolding();
    void sortByCollation(const QLocale& locale);
    // The entries in the order of the indices.
    void reorder(const std::vector<std::size_t>& order);

    QString m_parentText;
    std::string m_parent;
    std::string m_names; // every name, one after the other
    std::vector<Entry> m_entries;
    std::vector<WideName> m_wide;
};

// "fs_list_directory_response" written from a ListedDirectory: the object that
// FsListDirectoryResponse of FsEntry records writes (the keys are checked to be theirs),
// with every name and path copied as the UTF-8 it already is.

// An entry's path: the directory's path, escaped for JSON once for all of its entries, and
// the entry's name.
struct ListedPath {
    std::string_view escapedParent;
    std::string_view name;
};

struct ListedEntry {
    std::string_view name;
    ListedPath path;
    bool isDirectory = false;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("name", &ListedEntry::name), wire::field("path", &ListedEntry::path),
                            wire::field("isDirectory", &ListedEntry::isDirectory) };
    }
};

struct ListedDirectoryResponse {
    ListedDirectory entries;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("entries", &ListedDirectoryResponse::entries) };
    }
};

static_assert(wire::sameKeys<ListedEntry, FsEntry>());
static_assert(wire::sameKeys<ListedDirectoryResponse, FsListDirectoryResponse>());

namespace wire {
template <>
struct ValueCodec<ListedPath> {
    static bool write(JsonWriter& w, const ListedPath& path)
    {
        w.raw('"');
        w.raw(path.escapedParent);
        w.escaped(path.name);
        w.raw('"');
        return true;
    }
};

// The entries as an array of ListedEntry objects.
template <>
struct ValueCodec<ListedDirectory> {
    static bool write(JsonWriter& w, const ListedDirectory& listing);
};
} // namespace wire

} // namespace tovan
