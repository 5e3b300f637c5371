/*
 * Keeps the host's identity and its paired devices in an SQLite file. open() prepares the folder
 * and file, connects, checks that the database is one it may use, and creates the tables in a new
 * one before handing out a store. After that each operation locks the mutex, runs one prepared
 * statement on the shared connection, copies the columns out and turns an unexpected step result
 * into an error or an absent value. Statement wraps the SQLite calls, so binding must come before
 * step() and columns may be read only after SQLITE_ROW.
 */
#include "TrustStore.h"

#include "platform/XdgDirectories.h"
#include "shared/LogRedaction.h"
#include "shared/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcTrustStore, "TrustStore")

namespace tovan {

namespace {

// "Tovn": tells our file apart from any other SQLite database put in its place.
constexpr int kApplicationId = 0x546F766E;
// Written to user_version. A new SQLite file reports 0 there, so 0 must keep meaning "no tables
// yet" and real schemas count from 1.
constexpr int kSchemaVersion = 1;
// How long SQLite keeps trying for a lock held by another connection before a statement ends with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMilliseconds = 5000;

// The primary key together with CHECK (id = 1) limits server_identity to one row. pair_id and
// relay_token may be NULL because a device is stored before its relay credentials arrive. Both
// times are seconds since the epoch.
constexpr const char* kCreateSchema = R"sql(
CREATE TABLE server_identity (
    id              INTEGER PRIMARY KEY CHECK (id = 1),
    certificate_der BLOB NOT NULL,
    private_key_pem TEXT NOT NULL,
    created_at      INTEGER NOT NULL
);
CREATE TABLE paired_devices (
    device_id       TEXT PRIMARY KEY NOT NULL,
    certificate_der BLOB NOT NULL,
    pair_id         TEXT,
    relay_token     TEXT,
    paired_at       INTEGER NOT NULL
);
)sql";

const QString kMoveAway = QStringLiteral("Move it away and start the host again; phones will have to pair again.");

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A prepared statement that finalizes itself.
class Statement {
public:
    // A prepare error is kept rather than reported here. The bind calls then have no statement to
    // work on and do nothing, and step() hands the error back, so callers need to check only
    // step().
    Statement(sqlite3* connection, const char* sql)
    {
        m_result = sqlite3_prepare_v2(connection, sql, -1, &m_statement, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return m_result == SQLITE_OK; }

    void bind(int index, const QString& text)
    {
        const QByteArray utf8 = text.toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because utf8 is gone
        // when this method returns, before step() runs.
        sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, const QByteArray& blob)
    {
        // A null pointer would bind NULL, which the columns refuse.
        if (blob.isEmpty())
            sqlite3_bind_zeroblob(m_statement, index, 0);
        else
            sqlite3_bind_blob(m_statement, index, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, qint64 value) { sqlite3_bind_int64(m_statement, index, value); }

    // SQLITE_ROW, SQLITE_DONE or an error; an unprepared statement gives its prepare error.
    int step() { return prepared() ? sqlite3_step(m_statement) : m_result; }

    bool isNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
    QString text(int column) const
    {
        // The text is fetched before its length: sqlite3_column_text may convert the value, and
        // sqlite3_column_bytes then counts the converted UTF-8.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
        return QString::fromUtf8(text, sqlite3_column_bytes(m_statement, column));
    }
    std::optional<QString> optionalText(int column) const
    {
        // The type is asked first because a NULL column would otherwise come out of text() as an
        // empty string, and absent could not be told from empty.
        return isNull(column) ? std::nullopt : std::optional(text(column));
    }
    QByteArray blob(int column) const
    {
        // SQLite owns these bytes only until the statement steps again or is finalized, so they
        // are copied into the returned array. A zero-length blob comes back as a null pointer with
        // size 0, which gives an empty array.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_statement, column));
        return QByteArray(bytes, sqlite3_column_bytes(m_statement, column));
    }
    qint64 integer(int column) const { return sqlite3_column_int64(m_statement, column); }

private:
    sqlite3_stmt* m_statement = nullptr;
    int m_result = SQLITE_OK;
};

// Creates the folder user-only when it is missing; an existing folder keeps its mode.
Result<void> ensureFolder(const QString& folder)
{
    const QFileInfo info(folder);
    if (!info.isDir()) {
        const QByteArray native = QFile::encodeName(folder);
        // mkpath() makes only the parents, with default permissions; the last folder is made by
        // mkdir() so that it has mode 0700 from the start. EEXIST is let through because another
        // process may have created it since the check above.
        if (!QDir().mkpath(info.absolutePath()) || (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST))
            return Error { QStringLiteral("Cannot create the folder %1 for the trust store: %2. Create it, writable by "
                                          "this user, or point XDG_DATA_HOME at a folder that is.")
                               .arg(folder, systemError(errno)) };
        // EEXIST is also what mkdir() gives when a plain file has the name, so the result is
        // looked at again.
        if (!QFileInfo(folder).isDir())
            return Error { QStringLiteral("Cannot create the folder %1 for the trust store: something else is in its "
                                          "place. Move it away.")
                               .arg(folder) };
    }
    // SQLite writes its journal beside the file, so the folder itself must be writable.
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return Error { QStringLiteral("The trust store folder %1 is not writable by this user: %2. Make it writable "
                                      "(chmod u+rwx).")
                           .arg(folder, systemError(errno)) };
    return {};
}

// Creates the file readable by the user only, so the store never exists with wider
// permissions; SQLite gives its journal the same mode.
Result<void> ensureFile(const QString& path)
{
    // O_EXCL makes an existing file fail with EEXIST, which counts as success below and leaves its
    // content and mode alone. A new file stays empty, and SQLite takes an empty file for a
    // database without tables.
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST)
        return Error { QStringLiteral("Cannot create the trust store %1: %2.").arg(path, systemError(errno)) };
    return {};
}

// Runs a query that yields one integer. The step code goes to *result in either case, so that the
// caller can tell kinds of failure apart when the value is absent.
std::optional<int> pragmaValue(sqlite3* connection, const char* sql, int* result)
{
    Statement statement(connection, sql);
    *result = statement.step();
    if (*result != SQLITE_ROW)
        return std::nullopt;
    return int(statement.integer(0));
}

} // namespace

void TrustStore::ConnectionCloser::operator()(sqlite3* connection) const
{
    // The v2 form puts off the real close while a statement is still unfinalized, instead of
    // refusing with SQLITE_BUSY.
    sqlite3_close_v2(connection);
}

QString TrustStore::defaultDirectory(const XdgDirectories& directories)
{
    return directories.applicationDataDir();
}

// The order matters: folder, then file, then connection, then the checks, and only then the first
// write. A file that fails a check is therefore returned as an error with its content untouched.
Result<std::shared_ptr<TrustStore>> TrustStore::open(const QString& directory)
{
    const QString path = QDir(directory).filePath(fileName());
    if (auto folder = ensureFolder(directory); !folder)
        return Error { folder.error() };
    if (auto file = ensureFile(path); !file)
        return Error { file.error() };

    sqlite3* raw = nullptr;
    // SQLITE_OPEN_CREATE is left out on purpose: the file must be the one ensureFile() made with
    // mode 0600. If it has vanished since, opening fails rather than creating one with SQLite's
    // default mode.
    const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    Connection connection(raw); // closes the handle even when opening failed
    // Reads the connection's latest error, so it must be called before another SQLite call
    // replaces it. The handle is null only when SQLite could not allocate it.
    const auto reason = [&] {
        return connection ? QString::fromUtf8(sqlite3_errmsg(connection.get())) : QStringLiteral("out of memory");
    };
    if (opened != SQLITE_OK)
        return Error { QStringLiteral("Cannot open the trust store %1: %2. %3").arg(path, reason(), kMoveAway) };
    sqlite3_extended_result_codes(connection.get(), 1);
    sqlite3_busy_timeout(connection.get(), kBusyTimeoutMilliseconds);

    // The first read of the header: where a file that is not a database shows itself.
    int result = SQLITE_OK;
    const auto applicationId = pragmaValue(connection.get(), "PRAGMA application_id", &result);
    const auto version = pragmaValue(connection.get(), "PRAGMA user_version", &result);
    const auto tables = pragmaValue(connection.get(), "SELECT count(*) FROM sqlite_schema", &result);
    if (!applicationId || !version || !tables) {
        // Extended codes carry the primary code in their low byte. SQLITE_CORRUPT_VTAB, for
        // example, is 267, and 267 & 0xff gives 11, SQLITE_CORRUPT.
        if ((result & 0xff) == SQLITE_NOTADB || (result & 0xff) == SQLITE_CORRUPT)
            return Error {
                QStringLiteral("The trust store %1 is not a readable database (%2). %3").arg(path, reason(), kMoveAway)
            };
        return Error { QStringLiteral("Cannot read the trust store %1: %2. %3").arg(path, reason(), kMoveAway) };
    }
    // A new empty file has application id 0 and no tables, and passes. Id 0 with tables is
    // somebody else's database, and any other foreign id is refused even when there are no tables.
    if (*applicationId != kApplicationId && (*applicationId != 0 || *tables != 0))
        return Error { QStringLiteral("%1 is not a Tovan trust store. %2").arg(path, kMoveAway) };
    if (*version > kSchemaVersion)
        return Error { QStringLiteral("The trust store %1 was written by a newer version of Tovan (schema %2, this "
                                      "version reads %3). Run the newer version, or move the file away and pair "
                                      "phones again.")
                           .arg(path)
                           .arg(*version)
                           .arg(kSchemaVersion) };

    // Removed keys and tokens are overwritten on disk, not just unlinked from the tree.
    sqlite3_exec(connection.get(), "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr);
    // Version 0 means the setup has never been committed. The tables and both header values are
    // written in one transaction, so a crash midway leaves version 0 and the next open() starts
    // the setup over.
    if (*version == 0) {
        const QByteArray create = QByteArray("BEGIN IMMEDIATE;") + kCreateSchema
            + QByteArray("PRAGMA application_id = ") + QByteArray::number(kApplicationId)
            + QByteArray("; PRAGMA user_version = ") + QByteArray::number(kSchemaVersion) + QByteArray("; COMMIT;");
        if (sqlite3_exec(connection.get(), create.constData(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            // Taken before the ROLLBACK, which would replace the connection's error message with
            // its own outcome.
            const QString why = reason();
            sqlite3_exec(connection.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            return Error { QStringLiteral("Cannot set up the trust store %1: %2.").arg(path, why) };
        }
        qCInfo(lcTrustStore, "Created the trust store %s", qUtf8Printable(path));
    }
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<TrustStore>(new TrustStore(path, std::move(connection)));
}

TrustStore::TrustStore(QString path, Connection connection)
    : m_path(std::move(path))
    , m_connection(std::move(connection))
{
}

TrustStore::~TrustStore() = default;

// Call this with m_mutex held and straight after the failing step, since the message is whatever
// the connection reported last. It logs the error as well as returning it.
Error TrustStore::failure(const char* what) const
{
    // Named by its file: a full disk or a broken file is the user's to fix.
    const QString message
        = QStringLiteral("Trust store %1: %2 failed: %3")
              .arg(m_path, QLatin1String(what), QString::fromUtf8(sqlite3_errmsg(m_connection.get())));
    qCWarning(lcTrustStore, "%s", qUtf8Printable(message));
    return Error { message };
}

Result<std::optional<StoredServerIdentity>> TrustStore::serverIdentity()
{
    // The lock is declared before the statement, so the statement is finalized while the mutex is
    // still held. The other methods keep the same order.
    std::lock_guard lock(m_mutex);
    Statement statement(m_connection.get(),
                        "SELECT certificate_der, private_key_pem FROM server_identity WHERE id = 1");
    switch (statement.step()) {
    case SQLITE_ROW:
        return std::optional(StoredServerIdentity { statement.blob(0), statement.text(1).toUtf8() });
    case SQLITE_DONE:
        return std::optional<StoredServerIdentity>();
    default:
        return failure("reading the server identity");
    }
}

// The id is fixed at 1 and this is a plain INSERT, so a second identity breaks the primary key and
// ends in failure() with the first one unchanged.
Result<void> TrustStore::storeServerIdentity(const StoredServerIdentity& identity)
{
    std::lock_guard lock(m_mutex);
    Statement statement(m_connection.get(),
                        "INSERT INTO server_identity (id, certificate_der, private_key_pem, "
                        "created_at) VALUES (1, ?1, ?2, ?3)");
    statement.bind(1, identity.certificateDER);
    // Converted to QString to pick the text overload of bind(); the QByteArray one would store the
    // key as a blob in a TEXT column.
    statement.bind(2, QString::fromUtf8(identity.privateKeyPEM));
    statement.bind(3, QDateTime::currentSecsSinceEpoch());
    if (statement.step() != SQLITE_DONE)
        return failure("storing the server identity");
    return {};
}

Result<std::vector<PairedDevice>> TrustStore::pairedDevices()
{
    std::lock_guard lock(m_mutex);
    Statement statement(m_connection.get(),
                        "SELECT device_id, certificate_der, pair_id, relay_token, paired_at FROM "
                        "paired_devices ORDER BY device_id");
    std::vector<PairedDevice> devices;
    int result = SQLITE_OK;
    while ((result = statement.step()) == SQLITE_ROW)
        devices.push_back({ statement.text(0), statement.blob(1), statement.optionalText(2), statement.optionalText(3),
                            QDateTime::fromSecsSinceEpoch(statement.integer(4)) });
    // The loop ends on the first code other than SQLITE_ROW. Unless that is SQLITE_DONE the rows
    // read so far are dropped, so a partial list is not mistaken for the whole.
    if (result != SQLITE_DONE)
        return failure("listing the paired devices");
    return devices;
}

Result<QStringList> TrustStore::pairedDeviceIDs()
{
    // No lock is taken here: pairedDevices() takes m_mutex itself, and std::mutex is not
    // recursive, so holding it across this call would deadlock.
    auto devices = pairedDevices();
    if (!devices)
        return Error { devices.error() };
    QStringList ids;
    for (const PairedDevice& device : *devices)
        ids.append(device.deviceID);
    return ids;
}

Result<void> TrustStore::storeRelayCredentials(const QString& deviceID, const QString& pairID,
                                               const QString& relayToken)
{
    std::lock_guard lock(m_mutex);
    Statement statement(m_connection.get(),
                        "UPDATE paired_devices SET pair_id = ?2, relay_token = ?3 WHERE device_id = ?1");
    statement.bind(1, deviceID);
    statement.bind(2, pairID);
    statement.bind(3, relayToken);
    if (statement.step() != SQLITE_DONE)
        return failure("storing relay credentials");
    // An UPDATE that matches no row still ends in SQLITE_DONE, so the number of changed rows is
    // what shows an unpaired device. The mutex is still held, so the count cannot come from
    // another thread's write.
    if (sqlite3_changes(m_connection.get()) == 0)
        return Error { QStringLiteral("Device %1 is not paired").arg(redactedForLog(deviceID)) };
    return {};
}

Result<void> TrustStore::removePairing(const QString& deviceID)
{
    std::lock_guard lock(m_mutex);
    Statement statement(m_connection.get(), "DELETE FROM paired_devices WHERE device_id = ?1");
    statement.bind(1, deviceID);
    // Deleting no row is SQLITE_DONE too, which is why an unknown device succeeds. The relay
    // credentials sit in the same row and go with it.
    if (statement.step() != SQLITE_DONE)
        return failure("removing a pairing");
    return {};
}

std::optional<bool> TrustStore::pairingKnown(const QString& clientDeviceID)
{
    std::lock_guard lock(m_mutex);
    Statement statement(m_connection.get(), "SELECT 1 FROM paired_devices WHERE device_id = ?1");
    statement.bind(1, clientDeviceID);
    switch (statement.step()) {
    case SQLITE_ROW:
        return true;
    case SQLITE_DONE:
        return false;
    default:
        // Called for its log line only; the return type has no room for a message, so absent
        // stands for "could not be read", as distinct from false.
        failure("looking up a device");
        return std::nullopt;
    }
}

Result<void> TrustStore::storeClientCertificate(const QString& clientDeviceID, const QByteArray& certificateDER)
{
    std::lock_guard lock(m_mutex);
    // On a conflict only the certificate and the time are replaced. pair_id and relay_token are
    // not named, so they keep their values for a known device and start as NULL for a new one.
    Statement statement(m_connection.get(),
                        "INSERT INTO paired_devices (device_id, certificate_der, paired_at) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT (device_id) DO UPDATE SET certificate_der = excluded.certificate_der, "
                        "paired_at = excluded.paired_at");
    statement.bind(1, clientDeviceID);
    statement.bind(2, certificateDER);
    statement.bind(3, QDateTime::currentSecsSinceEpoch());
    if (statement.step() != SQLITE_DONE)
        return failure("storing a paired device");
    return {};
}

std::optional<QString> TrustStore::storedRelayToken(const QString& clientDeviceID)
{
    std::lock_guard lock(m_mutex);
    Statement statement(m_connection.get(), "SELECT relay_token FROM paired_devices WHERE device_id = ?1");
    statement.bind(1, clientDeviceID);
    // Absent covers three cases the caller cannot tell apart: no such device, a device without a
    // token yet, and a read that failed.
    if (statement.step() != SQLITE_ROW)
        return std::nullopt;
    return statement.optionalText(0);
}

} // namespace tovan
