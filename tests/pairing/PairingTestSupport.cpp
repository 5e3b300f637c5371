#include "PairingTestSupport.h"

#include "shared/ProductIdentifiers.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace tovan::test {

namespace {
QString fromView(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}
} // namespace

QString sharedGroup()
{
    return fromView(ProductIdentifiers::sharedAccessGroup);
}
QString phoneGroup()
{
    return fromView(ProductIdentifiers::phoneAccessGroup);
}

void runSql(const QString& databasePath, const char* sql)
{
    sqlite3* raw = nullptr;
    const int opened
        = sqlite3_open_v2(QFile::encodeName(databasePath).constData(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> connection(raw, &sqlite3_close_v2);
    ASSERT_EQ(opened, SQLITE_OK) << sqlite3_errstr(opened);
    char* error = nullptr;
    const int result = sqlite3_exec(connection.get(), sql, nullptr, nullptr, &error);
    EXPECT_EQ(result, SQLITE_OK) << (error ? error : "") << " in " << sql;
    sqlite3_free(error);
}

void refuseInserts(const QString& databasePath)
{
    runSql(databasePath,
           "CREATE TRIGGER refuse_inserts BEFORE INSERT ON generic_passwords"
           " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
}

void recordInserts(const QString& databasePath)
{
    runSql(databasePath,
           "CREATE TABLE inserted_accounts (account TEXT);"
           "CREATE TRIGGER record_inserts AFTER INSERT ON generic_passwords"
           " BEGIN INSERT INTO inserted_accounts VALUES (NEW.account); END");
}

QStringList insertedAccounts(const QString& databasePath)
{
    sqlite3* raw = nullptr;
    sqlite3_open_v2(QFile::encodeName(databasePath).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> connection(raw, &sqlite3_close_v2);
    sqlite3_stmt* rawStatement = nullptr;
    const int prepared = sqlite3_prepare_v2(connection.get(), "SELECT account FROM inserted_accounts ORDER BY rowid",
                                            -1, &rawStatement, nullptr);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(rawStatement, &sqlite3_finalize);
    EXPECT_EQ(prepared, SQLITE_OK) << sqlite3_errmsg(connection.get());
    QStringList accounts;
    while (prepared == SQLITE_OK && sqlite3_step(statement.get()) == SQLITE_ROW)
        accounts.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0))));
    return accounts;
}

TestHost::TestHost(KeychainEnvironment environment, QStringList allowedAccessGroups,
                   QString runningApplicationIdentifier)
    : environment(environment)
    , allowedAccessGroups(std::move(allowedAccessGroups))
    , runningApplicationIdentifier(runningApplicationIdentifier.isEmpty()
                                       ? fromView(ProductIdentifiers::hostApplicationIdentifier)
                                       : std::move(runningApplicationIdentifier))
    , settings(home.filePath(QStringLiteral("config/tovan/settings.ini")))
{
    restart();
}

void TestHost::restart()
{
    pairing.reset();
    certificates.reset();
    items.reset();
    items = std::make_shared<SecureItemStore>(SecureItemStore::Options { dataDirectory(), allowedAccessGroups });
    certificates = std::make_shared<CertificateStore>(items, settings, environment, runningApplicationIdentifier);
    pairingState = std::make_shared<PairingStoreState>();
    pairing = newPairingStore();
}

std::shared_ptr<DefaultPairingStore> TestHost::newPairingStore() const
{
    return std::make_shared<DefaultPairingStore>(items, certificates, settings, environment, pairingState);
}

} // namespace tovan::test
