/*
 * Keeps secret items as rows of one SQLite table and turns SQLite result codes into keychain-style
 * statuses. Each item operation checks the access group, takes the mutex and then asks for the
 * connection, which is opened on first use and kept. Statements are prepared afresh for each call
 * and filled by the bind helpers. After a result that speaks against the file, the connection is
 * dropped and the next call opens a new one.
 */
#include "SecureItemStore.h"

#include "platform/XdgDirectories.h"
#include "shared/ProductIdentifiers.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSecureItemStore, "SecureItemStore")

namespace tovan {

namespace {

// How long SQLite retries when another connection holds its lock before it answers SQLITE_BUSY.
// The store's mutex stays held meanwhile, so other threads wait as well.
constexpr int kBusyTimeoutMilliseconds = 5000;

// The access group column holds '' for "no group": NULLs would never collide in the
// primary key, so two group-less items with the same name could coexist.
constexpr const char* kCreateSchema = "CREATE TABLE IF NOT EXISTS generic_passwords ("
                                      " service TEXT NOT NULL,"
                                      " account TEXT NOT NULL,"
                                      " access_group TEXT NOT NULL,"
                                      " data BLOB NOT NULL,"
                                      " PRIMARY KEY (service, account, access_group))";

// Binding NULL to ?1 or ?2 switches that condition off. The group has no such way out, so a query
// without a group cannot spread to the items of one.
constexpr const char* kMatch = " WHERE (?1 IS NULL OR service = ?1) AND (?2 IS NULL OR account = ?2)"
                               " AND access_group = ?3";

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Closes the descriptor at the end of its scope; a negative one, from a failed open, is left
// alone. Copies are ruled out because two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Folds an empty group name into no group, so the permission check and the stored column treat
// both alike.
std::optional<QString> normalizedGroup(const std::optional<QString>& group)
{
    if (group && group->isEmpty())
        return std::nullopt;
    return group;
}

// On failure the statement is null and the reason is in result, so callers must look at result
// before binding.
Statement prepare(sqlite3* connection, const QByteArray& sql, int& result)
{
    sqlite3_stmt* statement = nullptr;
    result = sqlite3_prepare_v2(connection, sql.constData(), int(sql.size()), &statement, nullptr);
    return Statement(statement);
}

void bindText(sqlite3_stmt* statement, int index, const std::optional<QString>& text)
{
    if (!text) {
        sqlite3_bind_null(statement, index);
        return;
    }
    const QByteArray utf8 = text->toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes; utf8 is destroyed on return, before the
    // statement is stepped.
    sqlite3_bind_text(statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

void bindBlob(sqlite3_stmt* statement, int index, const QByteArray& data)
{
    // A null pointer would bind NULL, and the column refuses NULL.
    if (data.isEmpty())
        sqlite3_bind_zeroblob(statement, index, 0);
    else
        sqlite3_bind_blob(statement, index, data.constData(), int(data.size()), SQLITE_TRANSIENT);
}

// The indexes must stay in step with ?1 to ?3 in kMatch. The group is never bound as NULL, because
// a comparison with NULL matches no row.
void bindQuery(sqlite3_stmt* statement, const SecureItemQuery& query)
{
    bindText(statement, 1, query.service);
    bindText(statement, 2, query.account);
    bindText(statement, 3, normalizedGroup(query.accessGroup).value_or(QString()));
}

QString columnText(sqlite3_stmt* statement, int column)
{
    // The text is fetched before its length, so that sqlite3_column_bytes counts the bytes of this
    // same UTF-8 form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return QString::fromUtf8(text, sqlite3_column_bytes(statement, column));
}

// Results that mean the file itself cannot be used right now.
bool meansUnreadable(int result)
{
    // Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and
    // 517 & 255 = 5, which is SQLITE_BUSY.
    switch (result & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return true;
    default:
        return false;
    }
}

SecureItemStatus writeFailure(int result)
{
    // This is an extended code; it arrives only because openedConnection switches extended codes
    // on. With them off, a duplicate would come out as ioError.
    if (result == SQLITE_CONSTRAINT_PRIMARYKEY)
        return SecureItemStatus::duplicateItem;
    return meansUnreadable(result) ? SecureItemStatus::interactionNotAllowed : SecureItemStatus::ioError;
}

// Creates the folder user-only when it is missing; an existing folder is left as it is.
bool ensureDirectory(const QString& path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    // mkpath above makes the parents with default permissions. The last folder gets its own mkdir
    // so that it is user-only from the start.
    const QByteArray native = QFile::encodeName(path);
    // Another process may create the folder between the check above and this call; that is fine as
    // long as it is a folder.
    if (::mkdir(native.constData(), 0700) != 0)
        return errno == EEXIST && QFileInfo(path).isDir();
    // The umask may have taken more than we asked for.
    return ::chmod(native.constData(), 0700) == 0;
}

// Creates an empty database file readable by the user only, so the store never exists
// with wider permissions; SQLite gives its journal the same mode.
bool ensureDatabaseFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL either creates the file or fails, so an existing database is not opened here and
    // keeps its mode. EEXIST is therefore the normal outcome on later runs.
    FileDescriptor fd(::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return errno == EEXIST;
    // The umask can remove bits from the mode asked for: 0277 would leave 0400, which SQLite could
    // not open for writing.
    return ::fchmod(fd.get(), 0600) == 0;
}

// Returns the code of the step, so success is SQLITE_DONE and not SQLITE_OK. It starts no
// transaction itself, which lets replace run it inside its own.
int runInsert(sqlite3* connection, const SecureItem& item)
{
    int result = SQLITE_OK;
    const Statement statement = prepare(
        connection, "INSERT INTO generic_passwords (service, account, access_group, data) VALUES (?1, ?2, ?3, ?4)",
        result);
    if (result != SQLITE_OK)
        return result;
    bindText(statement.get(), 1, item.service);
    bindText(statement.get(), 2, item.account);
    bindText(statement.get(), 3, normalizedGroup(item.accessGroup).value_or(QString()));
    bindBlob(statement.get(), 4, item.data);
    return sqlite3_step(statement.get());
}

int runDelete(sqlite3* connection, const SecureItemQuery& query, bool& deletedAny)
{
    deletedAny = false;
    int result = SQLITE_OK;
    const Statement statement = prepare(connection, QByteArray("DELETE FROM generic_passwords") + kMatch, result);
    if (result != SQLITE_OK)
        return result;
    bindQuery(statement.get(), query);
    result = sqlite3_step(statement.get());
    // sqlite3_changes holds the count of the last completed change, so it is consulted only once
    // this delete has finished; otherwise the count of an earlier insert could pass for a
    // deletion.
    deletedAny = result == SQLITE_DONE && sqlite3_changes(connection) > 0;
    return result;
}

} // namespace

void SecureItemStore::ConnectionCloser::operator()(sqlite3* connection) const
{
    // The v2 close accepts statements that are still open. copyMatchingData drops the connection
    // while its statement is alive, and SQLite then frees the handle when that statement is
    // finalized.
    sqlite3_close_v2(connection);
}

SecureItemStore::SecureItemStore(Options options)
    : m_options(std::move(options))
{
}

SecureItemStore::~SecureItemStore() = default;

QStringList SecureItemStore::defaultAllowedAccessGroups()
{
    const auto group = ProductIdentifiers::sharedAccessGroup;
    return { QString::fromLatin1(group.data(), qsizetype(group.size())) };
}

QString SecureItemStore::defaultDirectory(const XdgDirectories& directories)
{
    return directories.applicationDataDir();
}

QString SecureItemStore::databaseFileName()
{
    return QStringLiteral("secure-items.sqlite3");
}

QString SecureItemStore::databasePath() const
{
    return m_options.directory + QLatin1Char('/') + databaseFileName();
}

void SecureItemStore::setLocked(bool locked)
{
    std::lock_guard lock(m_mutex);
    m_locked = locked;
}

// Items without a group are open to every caller; a named group must be in the list exactly. Only
// constant options are read, so no lock is needed.
bool SecureItemStore::mayUse(const std::optional<QString>& accessGroup) const
{
    const auto group = normalizedGroup(accessGroup);
    return !group || m_options.allowedAccessGroups.contains(*group);
}

sqlite3* SecureItemStore::openedConnection()
{
    // Tested before the kept connection, so locking also shuts off a store that is already open,
    // and unlocking finds that connection again.
    if (m_locked)
        return nullptr;
    if (m_connection)
        return m_connection.get();

    const QString path = databasePath();
    QString failure = QStringLiteral("the folder or the file cannot be created");
    if (ensureDirectory(m_options.directory) && ensureDatabaseFile(path)) {
        sqlite3* raw = nullptr;
        // Without SQLITE_OPEN_CREATE SQLite cannot make the file itself, so a new file is the one
        // created above with its narrow mode.
        const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &raw,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        Connection connection(raw); // closes the handle even when opening failed
        if (opened == SQLITE_OK) {
            sqlite3_extended_result_codes(connection.get(), 1);
            // Set before the schema statement, so that this one also waits for another process
            // that is writing.
            sqlite3_busy_timeout(connection.get(), kBusyTimeoutMilliseconds);
            // Reads the file's header: this is where a file that is not a database fails.
            if (sqlite3_exec(connection.get(), kCreateSchema, nullptr, nullptr, nullptr) == SQLITE_OK) {
                // Kept only once the schema statement has succeeded, so a kept connection always
                // has the table and its settings. On failure the local owner closes the handle.
                m_connection = std::move(connection);
                // Arms the warning again, so an outage after a working spell is logged too.
                m_reportedUnavailable = false;
                return m_connection.get();
            }
        }
        // SQLite usually returns a handle even when opening fails, and the message lives in it.
        // The text is copied here because the handle closes with this block.
        failure = connection ? QString::fromUtf8(sqlite3_errmsg(connection.get())) : QStringLiteral("out of memory");
    }
    // Callers retry on timers while the store is locked; say so once, not every time.
    if (!m_reportedUnavailable)
        qCWarning(lcSecureItemStore, "Secure item store cannot be opened at %s: %s", qPrintable(path),
                  qPrintable(failure));
    m_reportedUnavailable = true;
    return nullptr;
}

// A duplicate or a full disk leaves the connection in place, since reopening would change nothing.
void SecureItemStore::dropConnectionAfter(int sqliteResult)
{
    // Reopen on the next call, so a store that becomes readable again is used again.
    if (meansUnreadable(sqliteResult) || (sqliteResult & 0xff) == SQLITE_IOERR)
        m_connection.reset();
}

SecureItemStatus SecureItemStore::add(const SecureItem& item)
{
    if (!mayUse(item.accessGroup))
        return SecureItemStatus::missingEntitlement;
    std::lock_guard lock(m_mutex);
    sqlite3* connection = openedConnection();
    if (!connection)
        return SecureItemStatus::interactionNotAllowed;
    const int result = runInsert(connection, item);
    if (result == SQLITE_DONE)
        return SecureItemStatus::success;
    dropConnectionAfter(result);
    return writeFailure(result);
}

SecureItemReplaceResult SecureItemStore::replace(const SecureItem& item)
{
    if (!mayUse(item.accessGroup))
        return { SecureItemStatus::missingEntitlement, SecureItemStatus::missingEntitlement };
    std::lock_guard lock(m_mutex);
    sqlite3* connection = openedConnection();
    if (!connection)
        return { SecureItemStatus::interactionNotAllowed, SecureItemStatus::interactionNotAllowed };

    // IMMEDIATE takes the write lock at once, so any wait for another writer happens here, before
    // something has been deleted.
    int result = sqlite3_exec(connection, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        dropConnectionAfter(result);
        return { writeFailure(result), writeFailure(result) };
    }
    bool deletedAny = false;
    // Service and account are both given, so the query names one full primary key and at most one
    // row goes.
    result = runDelete(connection, { item.service, item.account, item.accessGroup }, deletedAny);
    if (result != SQLITE_DONE) {
        // Adding regardless could only collide with the item still there.
        sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
        dropConnectionAfter(result);
        return { writeFailure(result), writeFailure(result) };
    }
    // Finding no old item is not a failure: the insert goes ahead and the caller learns of it
    // here.
    const SecureItemStatus deleteStatus = deletedAny ? SecureItemStatus::success : SecureItemStatus::itemNotFound;
    result = runInsert(connection, item);
    if (result == SQLITE_DONE) {
        // A failed COMMIT takes the same way out as a failed insert. After a busy one the
        // transaction is still open, and the rollback below ends it.
        result = sqlite3_exec(connection, "COMMIT", nullptr, nullptr, nullptr);
        if (result == SQLITE_OK)
            return { deleteStatus, SecureItemStatus::success };
    }
    // Puts the deleted item back.
    sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
    dropConnectionAfter(result);
    // The first status tells what the delete found, although the rollback has undone it.
    return { deleteStatus, writeFailure(result) };
}

SecureItemDataResult SecureItemStore::copyMatchingData(const SecureItemQuery& query)
{
    if (!mayUse(query.accessGroup))
        return { SecureItemStatus::missingEntitlement, {} };
    std::lock_guard lock(m_mutex);
    sqlite3* connection = openedConnection();
    if (!connection)
        return { SecureItemStatus::interactionNotAllowed, {} };

    int result = SQLITE_OK;
    // Among several matches the lowest rowid wins. A replaced item moves to the end: with rowids
    // 1, 2 and 3, replacing the first gives it 4, and item 2 is then found first.
    const Statement statement = prepare(
        connection, QByteArray("SELECT data FROM generic_passwords") + kMatch + " ORDER BY rowid LIMIT 1", result);
    if (result == SQLITE_OK) {
        bindQuery(statement.get(), query);
        result = sqlite3_step(statement.get());
        if (result == SQLITE_ROW) {
            // The pointer belongs to the statement, so the bytes are copied before it is
            // finalized. An empty blob comes as null with length 0 and still counts as success.
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement.get(), 0));
            return { SecureItemStatus::success, QByteArray(bytes, sqlite3_column_bytes(statement.get(), 0)) };
        }
        if (result == SQLITE_DONE)
            return { SecureItemStatus::itemNotFound, {} };
    }
    dropConnectionAfter(result);
    // A failed read is reported as a locked store whatever its code, so a caller does not mistake
    // it for a missing item.
    return { SecureItemStatus::interactionNotAllowed, {} };
}

SecureItemAttributesResult SecureItemStore::copyMatchingAttributes(const SecureItemQuery& query)
{
    if (!mayUse(query.accessGroup))
        return { SecureItemStatus::missingEntitlement, {} };
    std::lock_guard lock(m_mutex);
    sqlite3* connection = openedConnection();
    if (!connection)
        return { SecureItemStatus::interactionNotAllowed, {} };

    int result = SQLITE_OK;
    const Statement statement = prepare(connection,
                                        QByteArray("SELECT service, account, access_group FROM generic_passwords")
                                            + kMatch + " ORDER BY rowid",
                                        result);
    if (result == SQLITE_OK) {
        bindQuery(statement.get(), query);
        std::vector<SecureItemAttributes> items;
        // result keeps the code that ended the loop. Only SQLITE_DONE means the list is whole;
        // after an error halfway, the rows read so far are discarded.
        while ((result = sqlite3_step(statement.get())) == SQLITE_ROW) {
            // An empty column is turned back into no group, so the attributes can serve as a query
            // that finds the same item.
            const QString group = columnText(statement.get(), 2);
            items.push_back({ columnText(statement.get(), 0), columnText(statement.get(), 1),
                              group.isEmpty() ? std::nullopt : std::optional(group) });
        }
        if (result == SQLITE_DONE) {
            const auto status = items.empty() ? SecureItemStatus::itemNotFound : SecureItemStatus::success;
            return { status, std::move(items) };
        }
    }
    dropConnectionAfter(result);
    return { SecureItemStatus::interactionNotAllowed, {} };
}

SecureItemStatus SecureItemStore::remove(const SecureItemQuery& query)
{
    if (!mayUse(query.accessGroup))
        return SecureItemStatus::missingEntitlement;
    std::lock_guard lock(m_mutex);
    sqlite3* connection = openedConnection();
    if (!connection)
        return SecureItemStatus::interactionNotAllowed;
    bool deletedAny = false;
    // One statement removes all matches, so a failure leaves every one of them in place. A query
    // with no field set clears all items without a group.
    const int result = runDelete(connection, query, deletedAny);
    if (result == SQLITE_DONE)
        return deletedAny ? SecureItemStatus::success : SecureItemStatus::itemNotFound;
    dropConnectionAfter(result);
    return writeFailure(result);
}

} // namespace tovan
