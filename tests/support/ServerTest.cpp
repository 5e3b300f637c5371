#include "ServerTest.h"

#include "support/TestIdentity.h"

namespace tovan::test {

ServerTest::ServerTest()
{
    pair(kPairedPhone);
}

ServerTest::~ServerTest() = default;

void ServerTest::pair(const QString& clientID)
{
    ASSERT_TRUE(store->storeClientCertificate(clientID, QByteArrayLiteral("certificate")));
    store->setRelayToken(clientID, QStringLiteral("relay-token"));
}

void ServerTest::startServer(WebSocketServer::Collaborators collaborators, WebSocketServer::Options options,
                             PhoneServices::Options serviceOptions)
{
    if (!collaborators.pairingHandler)
        collaborators.pairingHandler = &handler;
    if (!collaborators.pairingStore)
        collaborators.pairingStore = store;
    const auto& id = testIdentity();
    server.reset();
    services = std::make_unique<PhoneServices>(std::move(serviceOptions));
    server = std::make_unique<WebSocketServer>(id.identity, id.generated.certificateDER, std::move(collaborators),
                                               options);
    services->attach(*server);
    const auto started = server->start(0);
    ASSERT_TRUE(started) << started.error().toStdString();
    ASSERT_TRUE(server->port());
}

std::unique_ptr<TestPhoneClient> ServerTest::connectPhone()
{
    auto phone = std::make_unique<TestPhoneClient>();
    EXPECT_TRUE(phone->connectTo(*server->port()));
    return phone;
}

std::unique_ptr<TestPhoneClient> ServerTest::pairedPhone(const QString& clientID)
{
    auto phone = connectPhone();
    const auto response = handshake(*phone, QStringLiteral("0.1.0"), clientID);
    EXPECT_TRUE(response && response->accepted);
    return phone;
}

std::optional<HandshakeResponse> ServerTest::handshake(TestPhoneClient& phone, const QString& version,
                                                       std::optional<QString> clientID,
                                                       std::chrono::milliseconds deadline)
{
    phone.send(MessageChannel::control, ControlType::handshakeRequest, HandshakeRequest { version, clientID });
    return phone.awaitRecord<HandshakeResponse>(ControlType::handshakeResponse, deadline);
}

} // namespace tovan::test
