#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct sqlite3;

namespace tovan {

struct XdgDirectories;

// Statuses with the values of the keychain codes callers are written against.
enum class SecureItemStatus : int {
    success = 0,
    itemNotFound = -25300,
    duplicateItem = -25299,
    interactionNotAllowed = -25308, // the store is locked: its database cannot be opened or read
    missingEntitlement = -34018,    // an access group this host may not use
    ioError = -36,                  // a write the database refused (disk full, read-only file, ...)
};

inline int statusCode(SecureItemStatus status)
{
    return static_cast<int>(status);
}

// A generic-password item. An empty access group is the same as none.
struct SecureItem {
    QString service;
    QString account;
    std::optional<QString> accessGroup;
    QByteArray data;
};

struct SecureItemAttributes {
    QString service;
    QString account;
    std::optional<QString> accessGroup;

    friend bool operator==(const SecureItemAttributes&, const SecureItemAttributes&) = default;
};

// Which items a lookup or delete touches. An absent service or account matches any.
// An absent access group matches only items written without a group: that is how the
// clean-up of older layouts addresses them, and it keeps such a query from reaching the
// items of a group.
struct SecureItemQuery {
    std::optional<QString> service;
    std::optional<QString> account;
    std::optional<QString> accessGroup;
};

struct SecureItemDataResult {
    SecureItemStatus status = SecureItemStatus::itemNotFound;
    QByteArray data; // the first match, when status is success
};

struct SecureItemAttributesResult {
    SecureItemStatus status = SecureItemStatus::itemNotFound;
    std::vector<SecureItemAttributes> items; // every match, oldest first
};

struct SecureItemReplaceResult {
    SecureItemStatus deleteStatus = SecureItemStatus::success; // itemNotFound when there was none
    SecureItemStatus addStatus = SecureItemStatus::success;
};

// The host's keychain: generic passwords in an SQLite database, keyed by service,
// account and access group. The folder (0700) and the file (0600) are created on first
// use. One connection, opened lazily and guarded by a mutex, so any thread may call.
// While the database cannot be opened or read every call answers interactionNotAllowed,
// and the next call tries again.
class SecureItemStore {
public:
    struct Options {
        QString directory;
        // Groups this host may name; any other gives missingEntitlement.
        QStringList allowedAccessGroups = defaultAllowedAccessGroups();
    };

    explicit SecureItemStore(Options options);
    ~SecureItemStore();
    SecureItemStore(const SecureItemStore&) = delete;
    SecureItemStore& operator=(const SecureItemStore&) = delete;

    static QStringList defaultAllowedAccessGroups();                    // the shared access group
    static QString defaultDirectory(const XdgDirectories& directories); // $XDG_DATA_HOME/tovan
    static QString databaseFileName();

    QString databasePath() const;

    // duplicateItem when an item with the same service, account and group exists.
    SecureItemStatus add(const SecureItem& item);
    // Deletes the item with the same service, account and group and adds this one in one
    // transaction: when the add fails, the old item is still there.
    SecureItemReplaceResult replace(const SecureItem& item);
    // The data of the first match (match limit one).
    SecureItemDataResult copyMatchingData(const SecureItemQuery& query);
    // The attributes of every match (match limit all).
    SecureItemAttributesResult copyMatchingAttributes(const SecureItemQuery& query);
    // Deletes every match; itemNotFound when nothing matched.
    SecureItemStatus remove(const SecureItemQuery& query);

    // Simulates the store before the first unlock after boot.
    void setLocked(bool locked);

private:
    struct ConnectionCloser {
        void operator()(sqlite3* connection) const;
    };
    using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

    bool mayUse(const std::optional<QString>& accessGroup) const;
    // Under m_mutex. Null while the store is locked.
    sqlite3* openedConnection();
    void dropConnectionAfter(int sqliteResult);

    const Options m_options;
    mutable std::mutex m_mutex;
    Connection m_connection;
    bool m_locked = false;
    bool m_reportedUnavailable = false;
};

} // namespace tovan
