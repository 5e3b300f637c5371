#include "RelayConfiguration.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSslCertificate>

namespace tovan {

namespace {

// The URL without trailing slashes, or why it cannot serve as a base URL.
Result<QString> checkedBaseURL(const QString& text, const QString& scheme, const QString& settingName)
{
    QString trimmed = text.trimmed();
    while (trimmed.endsWith(u'/'))
        trimmed.chop(1);
    if (trimmed.isEmpty())
        return Error { QStringLiteral("%1 is not set").arg(settingName) };
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment())
        return Error { QStringLiteral("%1 is not a usable URL: %2").arg(settingName, trimmed) };
    if (url.scheme() != scheme)
        return Error { QStringLiteral("%1 must be a %2:// URL: %3").arg(settingName, scheme, trimmed) };
    return trimmed;
}

} // namespace

std::chrono::milliseconds RelayTimings::jittered(std::chrono::milliseconds nominal) const
{
    if (jitter)
        return jitter(nominal);
    const double factor = 0.75 + QRandomGenerator::global()->bounded(0.5);
    return std::chrono::milliseconds(qint64(double(nominal.count()) * factor));
}

Result<RelayEndpoints> resolveRelayEndpoints(const RelayConfiguration& configuration)
{
    auto base = checkedBaseURL(configuration.baseURL, QStringLiteral("https"), QStringLiteral("TOVAN_RELAY_URL"));
    if (!base)
        return Error { base.error() };
    auto webSocket
        = checkedBaseURL(configuration.webSocketURL, QStringLiteral("wss"), QStringLiteral("TOVAN_RELAY_WS_URL"));
    if (!webSocket)
        return Error { webSocket.error() };

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!configuration.caFile.isEmpty()) {
        QFile file(configuration.caFile);
        if (!file.open(QIODevice::ReadOnly))
            return Error { QStringLiteral("TOVAN_RELAY_CA_FILE %1 cannot be read: %2")
                               .arg(configuration.caFile, file.errorString()) };
        const QList<QSslCertificate> extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
        if (extra.isEmpty())
            return Error {
                QStringLiteral("TOVAN_RELAY_CA_FILE %1 holds no PEM certificate").arg(configuration.caFile)
            };
        // Setting a list ends the on-demand loading of the system's certificates: name them
        // too, so that a relay with a public certificate is still trusted.
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    }
    return RelayEndpoints { *base, QUrl(*webSocket + QStringLiteral("/register")), tls };
}

} // namespace tovan
