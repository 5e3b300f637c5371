#pragma once

#include "Result.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tovan {

// Which phones are paired, as the server's handshake and pairing gate see it.
// Implementations are called from the main thread and from background workers, so they
// must be thread-safe; pairingKnown may block and is never called on the main thread.
class PairingStoreProtocol {
public:
    virtual ~PairingStoreProtocol() = default;

    // Absent when the store cannot tell right now (it cannot be read).
    virtual std::optional<bool> pairingKnown(const QString& clientDeviceID) = 0;
    virtual Result<void> storeClientCertificate(const QString& clientDeviceID, const QByteArray& certificateDER) = 0;
    // The relay token stored for a device, when it has one.
    virtual std::optional<QString> storedRelayToken(const QString& clientDeviceID) = 0;
};

} // namespace tovan
