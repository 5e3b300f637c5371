#include "TestCertificateAuthority.h"

#include "shared/OpenSslPtr.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tovan::test {

namespace {

using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509ExtensionPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free>;

// Tests cannot go on without their certificates.
void require(bool ok, const char* step)
{
    if (!ok)
        qFatal("Test certificate authority: %s failed", step);
}

EvpPkeyPtr newKey()
{
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    require(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "extension");
}

// Signed by `issuerKey` under `issuer`'s name; self-signed when `issuer` is null.
X509Ptr newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial)
{
    X509Ptr certificate(X509_new());
    require(certificate != nullptr, "certificate");
    X509* c = certificate.get();
    require(X509_set_version(c, X509_VERSION_3) == 1, "version");
    require(ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1, "serial");
    require(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "notBefore");
    require(X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600) != nullptr, "notAfter");
    require(X509_set_pubkey(c, key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(c);
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                       -1, 0)
                == 1,
            "subject");
    require(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    X509* signer = issuer ? issuer : c;
    addExtension(c, signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(c, signer, NID_ext_key_usage, "serverAuth");
        addExtension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(c, signer, NID_authority_key_identifier, "keyid");
    } else {
        addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    require(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signature");
    return certificate;
}

QByteArray certificatePem(X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, qsizetype(size));
}

QByteArray keyPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, qsizetype(size));
}

} // namespace

std::unique_ptr<TestCertificateAuthority> TestCertificateAuthority::create()
{
    auto made = std::make_unique<TestCertificateAuthority>();
    const EvpPkeyPtr authorityKey = newKey();
    const X509Ptr authority = newCertificate(authorityKey.get(), "Tovan Test CA", nullptr, nullptr, 1);
    const EvpPkeyPtr serverKey = newKey();
    const X509Ptr server = newCertificate(serverKey.get(), "127.0.0.1", authority.get(), authorityKey.get(), 2);

    const QByteArray authorityPem = certificatePem(authority.get());
    made->authority = QSslCertificate(authorityPem, QSsl::Pem);
    made->serverCertificate = QSslCertificate(certificatePem(server.get()), QSsl::Pem);
    made->serverKey = QSslKey(keyPem(serverKey.get()), QSsl::Ec);
    made->caFile = made->m_folder.filePath(QStringLiteral("ca.pem"));
    QFile file(made->caFile);
    require(file.open(QIODevice::WriteOnly) && file.write(authorityPem) == authorityPem.size(), "CA file");
    return made;
}

} // namespace tovan::test
