#include "shared/CertificateUtilities.h"
#include "shared/OpenSslPtr.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace tovan {
namespace {

using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using EcGroupPtr = OpenSslPtr<EC_GROUP, EC_GROUP_free>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using BasicConstraintsPtr = OpenSslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using GeneralNamesPtr = OpenSslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;

constexpr long kValiditySeconds = 315'360'000;
const QString kCommonName = QStringLiteral("Tovan Server");

X509Ptr parseCertificate(const QByteArray& der)
{
    const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
    X509Ptr certificate(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
    EXPECT_TRUE(certificate) << "DER does not parse";
    EXPECT_EQ(data, reinterpret_cast<const unsigned char*>(der.constData()) + der.size()) << "trailing bytes";
    return certificate;
}

EvpPkeyPtr parsePrivateKey(const QByteArray& pem)
{
    const BioPtr bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(key) << "PEM does not parse";
    return key;
}

std::string asn1ToUtf8(const ASN1_STRING* string)
{
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, string);
    if (length < 0)
        return {};
    std::string result(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return result;
}

GeneratedCertificate generate(const QString& commonName)
{
    auto generated = CertificateUtilities::generateServerCertificate(commonName);
    EXPECT_TRUE(generated) << generated.error().toStdString();
    return generated ? *generated : GeneratedCertificate {};
}

class CertificateGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_before = std::time(nullptr);
        m_generated = generate(kCommonName);
        m_after = std::time(nullptr);
        m_certificate = parseCertificate(m_generated.certificateDER);
        ASSERT_TRUE(m_certificate);
    }

    GeneratedCertificate m_generated;
    X509Ptr m_certificate;
    time_t m_before = 0;
    time_t m_after = 0;
};

TEST_F(CertificateGeneratorTest, SubjectAndIssuerAreOneCommonName)
{
    for (const X509_NAME* name :
         { X509_get_subject_name(m_certificate.get()), X509_get_issuer_name(m_certificate.get()) }) {
        ASSERT_EQ(X509_NAME_entry_count(name), 1);
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
        EXPECT_EQ(X509_NAME_ENTRY_set(entry), 0);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
        EXPECT_EQ(asn1ToUtf8(value), "Tovan Server");
    }
}

TEST_F(CertificateGeneratorTest, IsVersion3)
{
    EXPECT_EQ(X509_get_version(m_certificate.get()), X509_VERSION_3);
}

TEST_F(CertificateGeneratorTest, IsValidFromNowFor3650Days)
{
    const ASN1_TIME* notBefore = X509_get0_notBefore(m_certificate.get());
    const ASN1_TIME* notAfter = X509_get0_notAfter(m_certificate.get());
    EXPECT_GE(ASN1_TIME_cmp_time_t(notBefore, m_before), 0);
    EXPECT_LE(ASN1_TIME_cmp_time_t(notBefore, m_after), 0);

    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, notBefore, notAfter), 1);
    EXPECT_EQ(days * 86'400L + seconds, kValiditySeconds);
}

TEST_F(CertificateGeneratorTest, SerialIsPositiveAndAtMost20Bytes)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(m_certificate.get());
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER); // V_ASN1_NEG_INTEGER when negative
    const int length = ASN1_STRING_length(serial);
    ASSERT_GE(length, 1);
    EXPECT_LE(length, 20);
    EXPECT_NE(ASN1_STRING_get0_data(serial)[0], 0) << "leading zero byte in the magnitude";
}

TEST_F(CertificateGeneratorTest, IsSelfSignedWithEcdsaSha256)
{
    EXPECT_EQ(X509_get_signature_nid(m_certificate.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(m_certificate.get(), X509_get0_pubkey(m_certificate.get())), 1);
}

TEST_F(CertificateGeneratorTest, HasTheExpectedExtensionsInOrder)
{
    X509* certificate = m_certificate.get();
    ASSERT_EQ(X509_get_ext_count(certificate), 3);

    const struct {
        int nid;
        bool critical;
    } expected[] = { { NID_basic_constraints, true }, { NID_key_usage, true }, { NID_subject_alt_name, false } };
    for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
        SCOPED_TRACE(i);
        X509_EXTENSION* extension = X509_get_ext(certificate, i);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), expected[i].nid);
        EXPECT_EQ(X509_EXTENSION_get_critical(extension) == 1, expected[i].critical);
    }

    const BasicConstraintsPtr basicConstraints(
        static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(X509_get_ext(certificate, 0))));
    ASSERT_TRUE(basicConstraints);
    EXPECT_EQ(basicConstraints->ca, 0);
    EXPECT_EQ(basicConstraints->pathlen, nullptr);

    EXPECT_EQ(X509_get_key_usage(certificate), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));

    const GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509_get_ext(certificate, 2))));
    ASSERT_TRUE(names);
    const std::vector<std::string> expectedNames = { "localhost", "tovan-server.local", "*.local" };
    ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), static_cast<int>(expectedNames.size()));
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        ASSERT_EQ(name->type, GEN_DNS);
        EXPECT_EQ(asn1ToUtf8(name->d.dNSName), expectedNames[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(expectedNames[1], CertificateUtilities::productLocalHostName);
}

TEST_F(CertificateGeneratorTest, KeyIsUnencryptedPkcs8P256MatchingTheCertificate)
{
    EXPECT_TRUE(m_generated.privateKeyPEM.startsWith("-----BEGIN PRIVATE KEY-----\n"));
    const EvpPkeyPtr key = parsePrivateKey(m_generated.privateKeyPEM);
    ASSERT_TRUE(key);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
    std::array<char, 64> group {};
    ASSERT_EQ(
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), nullptr), 1);
    EXPECT_STREQ(group.data(), "prime256v1");
    EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_get0_pubkey(m_certificate.get())), 1);
}

TEST_F(CertificateGeneratorTest, PublicYIsTheSmallerRoot)
{
    const EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    const BIGNUM* p = EC_GROUP_get0_field(group.get());
    const BignumPtr pMinusY(BN_new());
    // Half of all random keys pass by chance, so look at several.
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        const GeneratedCertificate generated = round == 0 ? m_generated : generate(kCommonName);
        const X509Ptr certificate = parseCertificate(generated.certificateDER);
        ASSERT_TRUE(certificate);
        BIGNUM* rawY = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(certificate.get()), OSSL_PKEY_PARAM_EC_PUB_Y, &rawY), 1);
        const BignumPtr y(rawY);
        ASSERT_EQ(BN_sub(pMinusY.get(), p, y.get()), 1);
        EXPECT_LE(BN_cmp(y.get(), pMinusY.get()), 0);
    }
}

TEST(CertificateGenerationTest, CommonNameKeepsNonAsciiText)
{
    const QString name = QStringLiteral("Tovan Ærø – 東京");
    const X509Ptr certificate = parseCertificate(generate(name).certificateDER);
    ASSERT_TRUE(certificate);
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(X509_get_subject_name(certificate.get()), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(QString::fromStdString(asn1ToUtf8(X509_NAME_ENTRY_get_data(entry))), name);
}

TEST(CertificateGenerationTest, SerialsDiffer)
{
    const X509Ptr first = parseCertificate(generate(kCommonName).certificateDER);
    const X509Ptr second = parseCertificate(generate(kCommonName).certificateDER);
    ASSERT_TRUE(first && second);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(first.get()), X509_get0_serialNumber(second.get())), 0);
}

TEST(CertificateIdentityTest, BuildsIdentityWhoseKeyMatchesTheCertificate)
{
    const GeneratedCertificate generated = generate(kCommonName);
    const auto identity = CertificateUtilities::createTlsIdentity(generated.certificateDER, generated.privateKeyPEM);
    ASSERT_TRUE(identity) << identity.error().toStdString();
    ASSERT_FALSE(identity->isNull());
    EXPECT_EQ(identity->certificate.toDer(), generated.certificateDER);
    EXPECT_EQ(identity->privateKey.algorithm(), QSsl::Ec);
    EXPECT_EQ(identity->privateKey.type(), QSsl::PrivateKey);

    const X509Ptr certificate = parseCertificate(identity->certificate.toDer());
    const EvpPkeyPtr key = parsePrivateKey(identity->privateKey.toPem());
    ASSERT_TRUE(certificate && key);
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
}

TEST(CertificateIdentityTest, RejectsBadInput)
{
    const GeneratedCertificate generated = generate(kCommonName);
    const GeneratedCertificate other = generate(kCommonName);
    const struct {
        const char* name;
        QByteArray certificateDER;
        QByteArray privateKeyPEM;
        const char* error;
    } cases[] = {
        { "garbage certificate", QByteArray("not a certificate"), generated.privateKeyPEM,
          "Failed to create certificate" },
        { "truncated certificate", generated.certificateDER.first(generated.certificateDER.size() / 2),
          generated.privateKeyPEM, "Failed to create certificate" },
        { "garbage key", generated.certificateDER,
          QByteArray("-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n"),
          "Failed to parse private key" },
        { "empty key", generated.certificateDER, QByteArray(), "Failed to parse private key" },
        { "another certificate's key", generated.certificateDER, other.privateKeyPEM,
          "The private key does not belong to the certificate" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto identity = CertificateUtilities::createTlsIdentity(c.certificateDER, c.privateKeyPEM);
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error(), QString::fromUtf8(c.error));
    }
}

} // namespace
} // namespace tovan
