/*
 * Turns a server certificate and its private key into compact JSON and back. The certificate is
 * binary and travels as base64, while the PEM key is already text. Reading gives a payload only
 * when both fields are strings and the base64 decodes; the contents of the certificate and key are
 * not examined.
 */
#include "ServerIdentityPayload.h"

#include "shared/Base64.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tovan {

namespace {
const QString kCertificateKey = QStringLiteral("certificateDER");
const QString kPrivateKeyKey = QStringLiteral("privateKeyPEM");
} // namespace

QByteArray ServerIdentityPayload::toJson() const
{
    QJsonObject object;
    object.insert(kCertificateKey, QString::fromLatin1(base64::encode(certificateDER)));
    object.insert(kPrivateKeyKey, QString::fromUtf8(privateKeyPEM));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<ServerIdentityPayload> ServerIdentityPayload::fromJson(QByteArrayView json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue certificate = object.value(kCertificateKey);
    const QJsonValue privateKey = object.value(kPrivateKeyKey);
    // A missing key yields an undefined value, which is no string, so absence and a wrong type
    // fail alike.
    if (!certificate.isString() || !privateKey.isString())
        return std::nullopt;
    auto certificateDER = base64::decode(certificate.toString().toLatin1());
    if (!certificateDER)
        return std::nullopt;
    return ServerIdentityPayload { std::move(*certificateDER), privateKey.toString().toUtf8() };
}

} // namespace tovan
