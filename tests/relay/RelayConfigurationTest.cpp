/*
 * Checks how resolveRelayEndpoints turns a RelayConfiguration into usable relay addresses and TLS
 * settings, or into an error text. One test runs a table of configurations, each with a single
 * defect, and looks for the matching words in the error. The other takes good configurations and
 * checks the cleaned-up addresses and the set of certificate authorities that comes with them.
 * Both build their input through the same small helper.
 */
#include "relay/RelayConfiguration.h"
#include "support/TestCertificateAuthority.h"

#include <gtest/gtest.h>

using namespace tovan;

namespace {

// The issuance key is the same in every configuration, so the cases differ only in the two
// addresses and the CA file.
RelayConfiguration configuration(const QString& base, const QString& webSocket, const QString& caFile = QString())
{
    RelayConfiguration c;
    c.issuanceApiKey = QStringLiteral("key");
    c.baseURL = base;
    c.webSocketURL = webSocket;
    c.caFile = caFile;
    return c;
}

TEST(RelayConfigurationTest, KeyAndTokensOnlyTravelOverVerifiedTls)
{
    struct Case {
        const char* name;
        QString base;
        QString webSocket;
        QString caFile;
        // Matched as a part of the error, so a case can leave out the words around it, such as the
        // file's path.
        const char* error;
    };
    const QString https = QStringLiteral("https://relay.example.net");
    const QString wss = QStringLiteral("wss://relay.example.net");
    const Case cases[] = {
        { "no base URL", QString(), wss, QString(), "TOVAN_RELAY_URL is not set" },
        { "no WebSocket URL", https, QString(), QString(), "TOVAN_RELAY_WS_URL is not set" },
        { "plain HTTP", QStringLiteral("http://relay.example.net"), wss, QString(),
          "TOVAN_RELAY_URL must be a https:// URL" },
        { "plain WebSocket", https, QStringLiteral("ws://relay.example.net"), QString(),
          "TOVAN_RELAY_WS_URL must be a wss:// URL" },
        { "no host", QStringLiteral("https://"), wss, QString(), "TOVAN_RELAY_URL is not a usable URL" },
        { "query", QStringLiteral("https://relay.example.net/?a=b"), wss, QString(),
          "TOVAN_RELAY_URL is not a usable URL" },
        { "missing CA file", https, wss, QStringLiteral("/nonexistent/ca.pem"), "cannot be read" },
        { "CA file without certificates", https, wss, QStringLiteral("/dev/null"), "holds no PEM certificate" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = resolveRelayEndpoints(configuration(c.base, c.webSocket, c.caFile));
        // Stops the test at a case that resolves, since there would be no error to read on the
        // next line.
        ASSERT_FALSE(resolved);
        EXPECT_TRUE(resolved.error().contains(QLatin1String(c.error))) << resolved.error().toStdString();
    }
}

TEST(RelayConfigurationTest, EndpointsAndTrustedAuthorities)
{
    const auto authority = test::TestCertificateAuthority::create();
    const auto resolved
        = resolveRelayEndpoints(configuration(QStringLiteral("https://relay.example.net:8443/v1/"),
                                              QStringLiteral("wss://ws.example.net/base//"), authority->caFile));
    ASSERT_TRUE(resolved) << resolved.error().toStdString();
    // The port and path stay; only the trailing slash goes.
    EXPECT_EQ(resolved->baseURL, QStringLiteral("https://relay.example.net:8443/v1"));
    // Both trailing slashes go before "register" is appended: /base// becomes /base/register.
    EXPECT_EQ(resolved->registrationURL, QUrl(QStringLiteral("wss://ws.example.net/base/register")));
    EXPECT_EQ(resolved->tls.peerVerifyMode(), QSslSocket::VerifyPeer);
    // The CA file adds to the system's authorities; it does not replace them.
    const auto authorities = resolved->tls.caCertificates();
    EXPECT_TRUE(authorities.contains(authority->authority));
    const auto system = QSslConfiguration::systemCaCertificates();
    // Must hold before front() is called below, which needs a list that is not empty.
    ASSERT_FALSE(system.isEmpty());
    EXPECT_TRUE(authorities.contains(system.front()));

    // Without a CA file, the system's authorities alone.
    const auto plain = resolveRelayEndpoints(
        configuration(QStringLiteral("https://relay.example.net"), QStringLiteral("wss://relay.example.net")));
    ASSERT_TRUE(plain);
    // The authority added for the first configuration has not leaked into this one.
    EXPECT_FALSE(plain->tls.caCertificates().contains(authority->authority));
}

} // namespace
