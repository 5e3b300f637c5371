#include "CertificateUtilities.h"
#include "OpenSslPtr.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>
#include <string>

namespace tovan {

namespace CertificateUtilities {

namespace {

using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using EcGroupPtr = OpenSslPtr<EC_GROUP, EC_GROUP_free>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using X509ExtensionPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using Asn1IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;

constexpr int kValidityDays = 3650; // 315,360,000 seconds
constexpr int kSerialBytes = 20;

// Takes the oldest queued error (the root cause) and clears the rest, so that a
// failure here never leaks into an unrelated later check.
QString takeOpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("no OpenSSL error reported");
    std::array<char, 256> buffer {};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    return QString::fromUtf8(buffer.data());
}

// Generation is a long run of OpenSSL calls that each may fail; inside this file a failed
// step unwinds to generateServerCertificate, which turns it into an Error.
struct GenerationFailure {
    QString message;
};

[[noreturn]] void throwGenerationError(const char* step)
{
    throw GenerationFailure { QStringLiteral("%1 failed: %2").arg(QLatin1String(step), takeOpenSslError()) };
}

template <typename Ptr>
Ptr require(Ptr pointer, const char* step)
{
    if (!pointer)
        throwGenerationError(step);
    return pointer;
}

void require(bool succeeded, const char* step)
{
    if (!succeeded)
        throwGenerationError(step);
}

// A key whose y is the smaller of y and p - y is fully described by its x coordinate,
// which is what the phone's compact key form stores.
bool hasCompactPublicPoint(const EVP_PKEY* key, const BIGNUM* fieldPrime)
{
    BIGNUM* rawY = nullptr;
    require(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &rawY) == 1, "Reading the public key");
    const BignumPtr y(rawY);
    const BignumPtr negatedY = require(BignumPtr(BN_new()), "Allocating a big number");
    require(BN_sub(negatedY.get(), fieldPrime, y.get()) == 1, "Comparing the public key");
    return BN_cmp(y.get(), negatedY.get()) <= 0;
}

EvpPkeyPtr generateCompactKey()
{
    const auto group = require(EcGroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)), "Loading the P-256 curve");
    const BIGNUM* fieldPrime = EC_GROUP_get0_field(group.get());
    require(fieldPrime != nullptr, "Loading the P-256 curve");
    for (;;) {
        auto key = require(EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), "Key generation");
        if (hasCompactPublicPoint(key.get(), fieldPrime))
            return key;
    }
}

Asn1IntegerPtr randomSerialNumber()
{
    std::array<unsigned char, kSerialBytes> bytes {};
    auto serial = require(BignumPtr(BN_new()), "Allocating a big number");
    // A zero serial is not positive; it is astronomically unlikely, but costs nothing to exclude.
    do {
        require(RAND_bytes(bytes.data(), kSerialBytes) == 1, "Serial number generation");
        require(BN_bin2bn(bytes.data(), kSerialBytes, serial.get()) != nullptr, "Serial number generation");
    } while (BN_is_zero(serial.get()));
    return require(Asn1IntegerPtr(BN_to_ASN1_INTEGER(serial.get(), nullptr)), "Serial number encoding");
}

void addExtension(X509* certificate, int nid, const char* value, const char* step)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const auto extension = require(X509ExtensionPtr(X509V3_EXT_nconf_nid(nullptr, &context, nid, value)), step);
    require(X509_add_ext(certificate, extension.get(), -1) == 1, step);
}

GeneratedCertificate generateCertificate(const QString& commonName)
{
    const auto key = generateCompactKey();
    const auto certificate = require(X509Ptr(X509_new()), "Certificate allocation");

    require(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "Setting the certificate version");

    const auto serial = randomSerialNumber();
    require(X509_set_serialNumber(certificate.get(), serial.get()) == 1, "Setting the serial number");

    const auto name = require(X509NamePtr(X509_NAME_new()), "Name allocation");
    const QByteArray commonNameUtf8 = commonName.toUtf8();
    require(X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonNameUtf8.constData()),
                                       static_cast<int>(commonNameUtf8.size()), -1, 0)
                == 1,
            "Setting the common name");
    require(X509_set_subject_name(certificate.get(), name.get()) == 1, "Setting the subject");
    require(X509_set_issuer_name(certificate.get(), name.get()) == 1, "Setting the issuer");

    // One clock reading for both ends keeps the lifetime exactly 3650 days.
    time_t now = std::time(nullptr);
    require(X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, 0, &now) != nullptr, "Setting notBefore");
    require(X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kValidityDays, 0, &now) != nullptr,
            "Setting notAfter");

    require(X509_set_pubkey(certificate.get(), key.get()) == 1, "Setting the public key");

    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE", "Adding basicConstraints");
    addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment", "Adding keyUsage");
    const std::string names = "DNS:localhost,DNS:" + std::string(productLocalHostName) + ",DNS:*.local";
    addExtension(certificate.get(), NID_subject_alt_name, names.c_str(), "Adding subjectAltName");

    require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "Signing the certificate");

    GeneratedCertificate result;
    const int derLength = i2d_X509(certificate.get(), nullptr);
    require(derLength > 0, "Encoding the certificate");
    result.certificateDER.resize(derLength);
    auto* out = reinterpret_cast<unsigned char*>(result.certificateDER.data());
    require(i2d_X509(certificate.get(), &out) == derLength, "Encoding the certificate");

    const auto bio = require(BioPtr(BIO_new(BIO_s_mem())), "Key buffer allocation");
    require(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "Encoding the private key");
    char* pemData = nullptr;
    const long pemLength = BIO_get_mem_data(bio.get(), &pemData);
    require(pemLength > 0 && pemData != nullptr, "Encoding the private key");
    result.privateKeyPEM = QByteArray(pemData, static_cast<qsizetype>(pemLength));
    return result;
}

bool keyBelongsToCertificate(const QByteArray& certificateDER, const QByteArray& privateKeyPEM)
{
    const auto* derData = reinterpret_cast<const unsigned char*>(certificateDER.constData());
    const X509Ptr certificate(d2i_X509(nullptr, &derData, static_cast<long>(certificateDER.size())));
    const BioPtr bio(BIO_new_mem_buf(privateKeyPEM.constData(), static_cast<int>(privateKeyPEM.size())));
    const EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    const bool matches = certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
    ERR_clear_error();
    return matches;
}

} // namespace

Result<GeneratedCertificate> generateServerCertificate(const QString& commonName)
{
    try {
        return generateCertificate(commonName);
    } catch (const GenerationFailure& failure) {
        return Error { failure.message };
    }
}

Result<TlsIdentity> createTlsIdentity(const QByteArray& certificateDER, const QByteArray& privateKeyPEM)
{
    TlsIdentity identity;
    identity.certificate = QSslCertificate(certificateDER, QSsl::Der);
    if (identity.certificate.isNull())
        return Error { QStringLiteral("Failed to create certificate") };
    identity.privateKey = QSslKey(privateKeyPEM, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    // The host only ever issues P-256 keys; anything else is not one of ours.
    if (identity.privateKey.isNull() || identity.privateKey.length() != 256)
        return Error { QStringLiteral("Failed to parse private key") };
    if (!keyBelongsToCertificate(certificateDER, privateKeyPEM))
        return Error { QStringLiteral("The private key does not belong to the certificate") };
    return identity;
}

} // namespace CertificateUtilities
} // namespace tovan
