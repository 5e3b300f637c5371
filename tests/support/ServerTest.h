#pragma once

#include "host/PhoneServices.h"
#include "server/WebSocketServer.h"
#include "shared/ControlMessages.h"
#include "support/FakePairing.h"
#include "support/TestPhoneClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tovan::test {

// A host's server on 127.0.0.1, port 0, serving every channel of the phone's services, with
// a paired-device store in memory and a fixed pairing code; phones reach it over real TLS
// WebSocket. One phone, kPairedPhone, is
// paired (with a relay token, so its handshake asks for none).
class ServerTest : public ::testing::Test {
public:
    static inline const QString kPairedPhone = QStringLiteral("PHONE-A");
    static inline const QString kPairingCode = QStringLiteral("123456");

protected:
    ServerTest();
    ~ServerTest() override;

    void SetUp() override { startServer(); }

    // Unset collaborators are taken from this fixture (store, handler).
    void startServer(WebSocketServer::Collaborators collaborators = {}, WebSocketServer::Options options = {},
                     PhoneServices::Options serviceOptions = {});

    std::unique_ptr<TestPhoneClient> connectPhone();
    // Connected, with its handshake answered accepted.
    std::unique_ptr<TestPhoneClient> pairedPhone(const QString& clientID = kPairedPhone);
    // Marks `clientID` paired in the store (with a relay token).
    void pair(const QString& clientID);

    static std::optional<HandshakeResponse> handshake(TestPhoneClient& phone, const QString& version,
                                                      std::optional<QString> clientID,
                                                      std::chrono::milliseconds deadline = std::chrono::seconds(5));

    FakePairingHandler handler { kPairingCode };
    std::shared_ptr<FakePairingStore> store = std::make_shared<FakePairingStore>();
    // Declared before the server: its routes lead here.
    std::unique_ptr<PhoneServices> services;
    std::unique_ptr<WebSocketServer> server;
};

} // namespace tovan::test
