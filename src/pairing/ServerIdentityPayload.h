#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace tovan {

// The stored form of the host's TLS identity. Its JSON has exactly the literal keys
// "certificateDER" (standard base64) and "privateKeyPEM" (text); the wire codec's key
// conversion does not apply.
struct ServerIdentityPayload {
    QByteArray certificateDER;
    QByteArray privateKeyPEM; // UTF-8 PEM text, PKCS #8

    QByteArray toJson() const;
    // Absent unless the text is a JSON object holding both keys with values of the right kind.
    static std::optional<ServerIdentityPayload> fromJson(QByteArrayView json);

    friend bool operator==(const ServerIdentityPayload&, const ServerIdentityPayload&) = default;
};

} // namespace tovan
