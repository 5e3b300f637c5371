#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <optional>
#include <stdexcept>
#include <string_view>

namespace tovan {

// The host's TLS identity: a certificate and the private key that belongs to it.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey privateKey;

    bool isNull() const { return certificate.isNull() || privateKey.isNull(); }
};

struct GeneratedCertificate {
    QByteArray certificateDER;
    QByteArray privateKeyPEM; // PKCS #8, "BEGIN PRIVATE KEY"
};

class CertificateError : public std::runtime_error {
public:
    enum class Kind {
        secIdentityCreationFailed,
        keychainError,
        failedToCreateSecCertificate,
        failedToParsePrivateKey,
        failedToCreateSecKey,
        failedToCreateSecIdentity,
    };

    static CertificateError secIdentityCreationFailed(const QString& underlying);
    static CertificateError keychainError(const QString& message);
    static CertificateError failedToCreateSecCertificate();
    static CertificateError failedToParsePrivateKey();
    static CertificateError failedToCreateSecKey();
    static CertificateError failedToCreateSecIdentity();

    Kind kind() const { return m_kind; }
    QString description() const { return QString::fromUtf8(what()); }

private:
    CertificateError(Kind kind, const QString& description);
    Kind m_kind;
};

namespace CertificateUtilities {

// Placed in the certificate's subject alternative names beside localhost and *.local.
inline constexpr std::string_view productLocalHostName = "tovan-server.local";

// Self-signed P-256 certificate valid for 3650 days. Throws CertificateError.
GeneratedCertificate generateServerCertificate(const QString& commonName);
// The same without the subject alternative names (the phone's form).
GeneratedCertificate generateClientCertificate(const QString& commonName);

// Builds the TLS identity from a DER certificate and its PEM key, checking that the two
// belong together. The last identity built is cached by its certificate bytes, so
// repeated calls with the same certificate return it without parsing again.
// `keychainLabel` has no effect. Throws CertificateError.
TlsIdentity createSecIdentity(const QByteArray& certificateDER, const QByteArray& privateKeyPEM,
                              const std::optional<QString>& keychainLabel = std::nullopt);

} // namespace CertificateUtilities
} // namespace tovan
