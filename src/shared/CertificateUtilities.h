#pragma once

#include "Result.h"

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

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

namespace CertificateUtilities {

// Placed in the certificate's subject alternative names beside localhost and *.local.
inline constexpr std::string_view productLocalHostName = "tovan-server.local";

// Self-signed P-256 certificate valid for 3650 days, with its PKCS #8 key.
Result<GeneratedCertificate> generateServerCertificate(const QString& commonName);

// The TLS identity of a DER certificate and its PEM key, checked to belong together.
Result<TlsIdentity> createTlsIdentity(const QByteArray& certificateDER, const QByteArray& privateKeyPEM);

} // namespace CertificateUtilities
} // namespace tovan
