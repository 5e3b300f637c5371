// The control socket's side of `tovan-server pair` while the code on display changes.

#include "host/HostControlMessages.h"
#include "host/HostControlServer.h"
#include "pairing/PairingManager.h"
#include "server/ConnectionManager.h"
#include "support/TestStores.h"

#include <QHostAddress>
#include <QLocalSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

using namespace tovan;

namespace {

// Wrong codes replace the code on display; the command that asked for one shows each new
// code, and when it ends no code it showed stays valid.
TEST(HostControlTest, PairShowsEachNewCodeAndItsEndClearsTheLastOne)
{
    test::TestTrustStore trust;
    PairingManagerOptions options;
    options.wrongCodesPerCode = 3;
    PairingManager pairing(trust.store, QStringLiteral("localhost"), 8765, {}, options);
    ConnectionManager connection(trust.store, nullptr);
    HostControlServer control(pairing, connection, {});
    const QString socketPath = trust.folder.filePath(QStringLiteral("control.sock"));
    ASSERT_TRUE(control.listen(socketPath));

    QLocalSocket command;
    command.connectToServer(socketPath);
    ASSERT_TRUE(command.waitForConnected(5000));
    writeControlMessage(command, HostControlRequest { QStringLiteral("pair"), std::nullopt });
    const auto nextCode = [&]() -> QString {
        if (!QTest::qWaitFor([&] { return command.canReadLine(); }, 5000))
            return {};
        const auto reply = MessageEncoding::decode<HostControlReply>(command.readLine());
        return reply && reply->event == QStringLiteral("code") ? reply->code.value_or(QString()) : QString();
    };
    const QString first = nextCode();
    ASSERT_EQ(first.size(), 6);
    EXPECT_EQ(pairing.currentCodeDigits(), first);

    const QHostAddress guesser(QStringLiteral("192.0.2.7"));
    const QString wrong = first == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    for (int i = 0; i < options.wrongCodesPerCode; ++i)
        EXPECT_FALSE(pairing.verifyPairingCodeFrom(wrong, guesser));
    const QString second = nextCode();
    ASSERT_EQ(second.size(), 6) << "the command is shown the code that replaced its own";
    EXPECT_EQ(pairing.currentCodeDigits(), second);

    command.disconnectFromServer();
    EXPECT_TRUE(QTest::qWaitFor([&] { return pairing.currentCodeDigits().isEmpty(); }, 5000))
        << "the replaced code outlived the command";
}

} // namespace
