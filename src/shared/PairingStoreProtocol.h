#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace tovan {

// Which phones are paired. Implementations are called from the main thread and from
// background workers, so they must be thread-safe; pairingKnown may block and is never
// called on the main thread.
class PairingStoreProtocol {
public:
    virtual ~PairingStoreProtocol() = default;

    virtual bool isPaired(const QString& clientDeviceID) = 0;
    // Absent when the store cannot tell right now (locked, and nothing known from before).
    virtual std::optional<bool> pairingKnown(const QString& clientDeviceID) = 0;
    virtual std::vector<QByteArray> allPairedCertificates() = 0;
    virtual void storeClientCertificate(const QString& clientDeviceID, const QByteArray& certificateDER) = 0;
    // The relay token stored for a device, when one reads as UTF-8 text.
    virtual std::optional<QString> storedRelayToken(const QString& clientDeviceID) = 0;
};

} // namespace tovan
