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
#include <bit>
#include <cerrno>
#include <cstring>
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

bool isAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char16_t foldAscii(char c)
{
    return static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// Up to eight bytes of ASCII from `text` in lower case, the first byte highest and missing
// bytes zero: comparing two of these compares the folded bytes in order, and a name that
// ends first (no name holds a NUL) comes first. The highest bit stays clear.
std::uint64_t foldedWord(std::string_view text)
{
    unsigned char bytes[8] = {};
    std::memcpy(bytes, text.data(), std::min<std::size_t>(8, text.size()));
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::little)
        word = __builtin_bswap64(word);
    // Bytes from 'A' to 'Z' gain 0x20, eight at a time; ASCII leaves no carry between bytes.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const std::uint64_t fromA = word + ones * (0x80 - 'A');
    const std::uint64_t pastZ = word + ones * (0x80 - 'Z' - 1);
    const std::uint64_t upper = fromA & ~pastZ & (ones * 0x80);
    return word | (upper >> 2);
}

int compareSizes(std::size_t a, std::size_t b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

int compareFoldedAscii(std::string_view a, std::string_view b)
{
    for (;;) {
        const std::uint64_t x = foldedWord(a);
        const std::uint64_t y = foldedWord(b);
        if (x != y)
            return x < y ? -1 : 1;
        if (a.size() <= 8 || b.size() <= 8)
            return compareSizes(a.size(), b.size());
        a.remove_prefix(8);
        b.remove_prefix(8);
    }
}

std::string_view after(std::string_view text, std::size_t count)
{
    return text.substr(std::min(count, text.size()));
}

// A name, or its case-folded key, as UTF-16 code units wherever it is kept: the bytes of an
// ASCII name (folded on the way when `fold`) or a QString. Comparing these is comparing the
// QStrings the names would be, code unit by code unit.
struct Units {
    std::string_view ascii;
    QStringView wide;
    bool fold = false;

    std::size_t size() const { return wide.isNull() ? ascii.size() : static_cast<std::size_t>(wide.size()); }
    char16_t operator[](std::size_t i) const
    {
        if (!wide.isNull())
            return wide[static_cast<qsizetype>(i)].unicode();
        return fold ? foldAscii(ascii[i]) : static_cast<char16_t>(ascii[i]);
    }
};

int compare(const Units& a, const Units& b)
{
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return compareSizes(a.size(), b.size());
}

} // namespace

// Directories first, then by each entry's key; names that compare equal keep a fixed order,
// by their code units. One key per name, then cheap comparisons: far less work than
// collating every pair again in a folder of many thousand entries.
class ListedDirectory::Order {
public:
    explicit Order(const ListedDirectory& listing)
        : m_listing(listing)
    {
    }

    Units name(const Entry& entry, bool fold = false) const
    {
        if (entry.wide != kAscii) {
            const WideName& wide = m_listing.m_wide[entry.wide];
            return { {}, fold ? QStringView(wide.folded) : QStringView(wide.name) };
        }
        return { std::string_view(m_listing.m_names.data() + entry.offset, entry.length), {}, fold };
    }

    int compareNames(const Entry& a, const Entry& b) const
    {
        if (a.wide == kAscii && b.wide == kAscii)
            return name(a).ascii.compare(name(b).ascii);
        return compare(name(a), name(b));
    }

    // Qt's case folding, which for ASCII is its lower case.
    int compareFolded(const Entry& a, const Entry& b) const { return compare(name(a, true), name(b, true)); }

private:
    const ListedDirectory& m_listing;
};

void ListedDirectory::add(const char* name, bool isDirectory)
{
    std::string_view text(name);
    Entry entry;
    entry.isDirectory = isDirectory;
    QByteArray converted;
    if (!isAscii(text)) {
        entry.wide = static_cast<std::uint32_t>(m_wide.size());
        QString decoded = QFile::decodeName(name);
        converted = decoded.toUtf8();
        text = std::string_view(converted.constData(), static_cast<std::size_t>(converted.size()));
        m_wide.push_back({ std::move(decoded), {} });
    }
    entry.offset = m_names.size();
    entry.length = static_cast<std::uint32_t>(text.size());
    m_names.append(text);
    m_entries.push_back(entry);
}

void ListedDirectory::sort(const QLocale& locale)
{
    // Qt's sort keys ignore the case setting in the C locale; there, case-folded names
    // order as its case-insensitive comparison does.
    if (locale.language() == QLocale::C)
        sortByFolding();
    else
        sortByCollation(locale);
}

void ListedDirectory::sortByFolding()
{
    const Order order(*this);
    for (WideName& wide : m_wide)
        wide.folded = wide.name.toCaseFolded();
    // The first sixteen folded bytes of an ASCII name travel with it, and whether it is a
    // file in the highest bit (ASCII leaves it clear): most comparisons are two integers,
    // and the names are read only where those agree.
    struct Key {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        std::size_t index = 0;
        bool wide = false;
    };
    std::vector<Key> keys;
    keys.reserve(m_entries.size());
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const Entry& entry = m_entries[i];
        Key key { 0, 0, i, entry.wide != kAscii };
        if (!key.wide) {
            const std::string_view text = order.name(entry).ascii;
            key.high = foldedWord(text) | (entry.isDirectory ? 0 : std::uint64_t(1) << 63);
            key.low = foldedWord(after(text, 8));
        }
        keys.push_back(key);
    }
    // Where the integers agree (so both are files or both directories), or either name is
    // not ASCII alone.
    const auto slowBefore = [&](const Key& a, const Key& b) {
        const Entry& first = m_entries[a.index];
        const Entry& second = m_entries[b.index];
        if (!a.wide && !b.wide) {
            const std::string_view x = order.name(first).ascii;
            const std::string_view y = order.name(second).ascii;
            // The same sixteen folded bytes, or the same shorter name: the rest decides.
            const int byKey = x.size() <= 16 || y.size() <= 16 ? compareSizes(x.size(), y.size())
                                                               : compareFoldedAscii(x.substr(16), y.substr(16));
            return byKey != 0 ? byKey < 0 : x < y;
        }
        if (first.isDirectory != second.isDirectory)
            return first.isDirectory;
        const int byKey = order.compareFolded(first, second);
        return byKey != 0 ? byKey < 0 : order.compareNames(first, second) < 0;
    };
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (!(a.wide || b.wide)) {
            if (a.high != b.high)
                return a.high < b.high;
            if (a.low != b.low)
                return a.low < b.low;
        }
        return slowBefore(a, b);
    });
    std::vector<std::size_t> sorted;
    sorted.reserve(keys.size());
    for (const Key& key : keys)
        sorted.push_back(key.index);
    reorder(sorted);
}

void ListedDirectory::sortByCollation(const QLocale& locale)
{
    const Order order(*this);
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<QCollatorSortKey> keys;
    keys.reserve(m_entries.size());
    for (const Entry& entry : m_entries) {
        keys.push_back(collator.sortKey(
            entry.wide != kAscii ? m_wide[entry.wide].name
                                 : QString::fromLatin1(m_names.data() + entry.offset, qsizetype(entry.length))));
    }
    std::vector<std::size_t> sorted(m_entries.size());
    std::iota(sorted.begin(), sorted.end(), std::size_t(0));
    std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
        const Entry& first = m_entries[a];
        const Entry& second = m_entries[b];
        if (first.isDirectory != second.isDirectory)
            return first.isDirectory;
        const int byKey = keys[a].compare(keys[b]);
        return byKey != 0 ? byKey < 0 : order.compareNames(first, second) < 0;
    });
    reorder(sorted);
}

void ListedDirectory::reorder(const std::vector<std::size_t>& order)
{
    std::vector<Entry> sorted;
    sorted.reserve(order.size());
    for (const std::size_t i : order)
        sorted.push_back(m_entries[i]);
    m_entries = std::move(sorted);
}

Result<ListedDirectory> ListedDirectory::read(const QString& requestedPath, const QString& homeDirectory,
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
    ListedDirectory listing;
    listing.m_parentText = path.endsWith(u'/') ? path : path + u'/';
    listing.m_parent = listing.m_parentText.toStdString();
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
        listing.add(entry->d_name, isDirectoryEntry(directory.get(), *entry));
    }
    listing.sort(locale);
    return listing;
}

std::vector<FsEntry> ListedDirectory::entries() const
{
    std::vector<FsEntry> entries;
    entries.reserve(m_entries.size());
    for (const Entry& entry : m_entries) {
        const QString name = entry.wide != kAscii
            ? m_wide[entry.wide].name
            : QString::fromLatin1(m_names.data() + entry.offset, qsizetype(entry.length));
        entries.push_back(FsEntry { name, m_parentText + name, entry.isDirectory });
    }
    return entries;
}

namespace wire {

bool ValueCodec<ListedDirectory>::write(JsonWriter& w, const ListedDirectory& listing)
{
    // Every entry's name twice (once in its path), the path's directory, and the keys and
    // punctuation around them: the buffer grows once.
    constexpr std::size_t kFraming = sizeof(R"({"name":"","path":"","is_directory":false},)");
    std::size_t expected = 2;
    for (std::size_t i = 0; i < listing.size(); ++i)
        expected += 2 * listing.name(i).size() + listing.parent().size() + kFraming;
    w.reserve(expected);

    JsonWriter parentWriter;
    parentWriter.escaped(listing.parent());
    const QByteArray parent = parentWriter.take();
    const std::string_view escapedParent(parent.constData(), static_cast<std::size_t>(parent.size()));
    w.raw('[');
    for (std::size_t i = 0; i < listing.size(); ++i) {
        if (i != 0)
            w.raw(',');
        const std::string_view name = listing.name(i);
        ValueCodec<ListedEntry>::write(w, ListedEntry { name, { escapedParent, name }, listing.isDirectory(i) });
    }
    w.raw(']');
    return true;
}

} // namespace wire

} // namespace tovan
