#pragma once

#include "shared/PairingStoreProtocol.h"
#include "shared/Result.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct sqlite3;

namespace tovan {

struct XdgDirectories;

// The host's own certificate and private key, as stored.
struct StoredServerIdentity {
    QByteArray certificateDER;
    QByteArray privateKeyPEM; // PKCS #8 PEM text
};

// One paired phone, as stored.
struct PairedDevice {
    QString deviceID;
    QByteArray certificateDER;
    std::optional<QString> pairID;     // the relay pair identifier, once issued
    std::optional<QString> relayToken; // the relay token issued for pairID
    QDateTime pairedAt;
};

// Everything the host trusts and is trusted by, in one user-only SQLite file: the
// server's TLS identity and the paired phones with their relay credentials. The folder
// is created 0700 and the file 0600 and neither is ever widened, as with sshd's host
// keys. Every change is one transaction, so a crash leaves each pairing whole or absent.
//
// One connection guarded by a mutex: callable from any thread. A read or write that
// fails (disk error) reports it; nothing here waits or retries.
class TrustStore : public PairingStoreProtocol {
public:
    // Opens (creating when missing) the store in `directory`. Fails with a sentence naming
    // the file and what to do when the folder cannot be made or written, the file cannot
    // be opened, is not a database, is not a trust store, or was written by a newer
    // version: a host must then refuse to start rather than make a new identity over it.
    static Result<std::shared_ptr<TrustStore>> open(const QString& directory);

    // $XDG_DATA_HOME/tovan
    static QString defaultDirectory(const XdgDirectories& directories);
    static QString fileName() { return QStringLiteral("trust.sqlite3"); }

    ~TrustStore() override;
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    const QString& path() const { return m_path; }

    // Absent while none was ever stored.
    Result<std::optional<StoredServerIdentity>> serverIdentity();
    // Fails when one is stored already: an identity is made once and kept.
    Result<void> storeServerIdentity(const StoredServerIdentity& identity);

    // Sorted by device identifier.
    Result<std::vector<PairedDevice>> pairedDevices();
    Result<QStringList> pairedDeviceIDs();
    // Records the relay pair identifier and token of a paired device; fails when the
    // device is not paired (it was unpaired meanwhile), so nothing dangles.
    Result<void> storeRelayCredentials(const QString& deviceID, const QString& pairID, const QString& relayToken);
    // Forgets the device with its relay credentials. Unknown devices are not an error.
    Result<void> removePairing(const QString& deviceID);

    // PairingStoreProtocol
    std::optional<bool> pairingKnown(const QString& clientDeviceID) override;
    // A device paired again keeps its relay credentials.
    Result<void> storeClientCertificate(const QString& clientDeviceID, const QByteArray& certificateDER) override;
    std::optional<QString> storedRelayToken(const QString& clientDeviceID) override;

private:
    struct ConnectionCloser {
        void operator()(sqlite3* connection) const;
    };
    using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

    TrustStore(QString path, Connection connection);
    Error failure(const char* what) const;

    const QString m_path;
    std::mutex m_mutex;
    Connection m_connection;
};

} // namespace tovan
