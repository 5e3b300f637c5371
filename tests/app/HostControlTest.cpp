// The control socket's side of `tovan-server pair` while the code on display changes.

#include "app/HostControlClient.h"
#include "host/HostControlMessages.h"
#include "host/HostControlServer.h"
#include "pairing/PairingManager.h"
#include "server/ConnectionManager.h"
#include "support/TestStores.h"

#include <QHostAddress>
#include <QLocalSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace tovan;

namespace {

// Wrong codes replace the code on display; the command that asked for one shows each new
// code with where the wrong codes came from, and when it ends no code it showed stays valid.
TEST(HostControlTest, PairShowsEachNewCodeAndItsEndClearsTheLastOne)
{
    // Declared first so that it is destroyed last, after the server and managers built on its
    // store and after the socket in its folder is done with.
    test::TestTrustStore trust;
    PairingManagerOptions options;
    // With three wrong codes allowed, the loop below uses up the limit exactly and can repeat one
    // address.
    options.wrongCodesPerCode = 3;
    PairingManager pairing(trust.store, QStringLiteral("localhost"), 8765, {}, options);
    ConnectionManager connection(trust.store, nullptr);
    HostControlServer control(pairing, connection, {});
    const QString socketPath = trust.folder.filePath(QStringLiteral("control.sock"));
    ASSERT_TRUE(control.listen(socketPath));

    // A bare socket plays the command, so the test sees the replies themselves and not the text
    // the client makes of them.
    QLocalSocket command;
    command.connectToServer(socketPath);
    ASSERT_TRUE(command.waitForConnected(5000));
    writeControlMessage(command, HostControlRequest { QStringLiteral("pair"), std::nullopt });
    // Server and test share one thread, so the wait has to run the event loop for the server to
    // answer. A timeout, an undecodable line or an event other than "code" gives an empty reply,
    // which fails the size checks below. Lines are not skipped: the very next one must carry the
    // code.
    const auto nextCode = [&]() -> HostControlReply {
        if (!QTest::qWaitFor([&] { return command.canReadLine(); }, 5000))
            return {};
        const auto reply = MessageEncoding::decode<HostControlReply>(command.readLine());
        return reply && reply->event == QStringLiteral("code") ? *reply : HostControlReply {};
    };
    const QString first = nextCode().code.value_or(QString());
    ASSERT_EQ(first.size(), 6);
    EXPECT_EQ(pairing.currentCodeDigits(), first);

    // The guess must differ from the code on display, so 000000 gives way to 111111 when it
    // happens to be the code.
    const QString wrong = first == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    for (int i = 0; i < options.wrongCodesPerCode; ++i)
        EXPECT_FALSE(pairing.verifyPairingCodeFrom(
            wrong, QHostAddress(i == 0 ? QStringLiteral("192.0.2.7") : QStringLiteral("2001:db8::9"))));
    const HostControlReply replaced = nextCode();
    const QString second = replaced.code.value_or(QString());
    ASSERT_EQ(second.size(), 6) << "the command is shown the code that replaced its own";
    EXPECT_EQ(pairing.currentCodeDigits(), second);
    // Three tries give two entries: an address that tried twice is listed once.
    EXPECT_EQ(replaced.addresses,
              (std::vector<QString> { QStringLiteral("192.0.2.7"), QStringLiteral("2001:db8::9") }));

    // Closing the connection is the only sign the server gets that the command ended. It notices
    // while the event loop runs, hence the wait.
    command.disconnectFromServer();
    EXPECT_TRUE(QTest::qWaitFor([&] { return pairing.currentCodeDigits().isEmpty(); }, 5000))
        << "the replaced code outlived the command";
}

// What `tovan-server pair` prints when wrong codes replace its code: the new code and where
// the wrong codes came from; it goes on waiting, since the new code works at once.
TEST(HostControlTest, PairCommandSaysWhereWrongCodesCameFromAndGoesOnWaiting)
{
    test::TestTrustStore trust;
    PairingManagerOptions options;
    options.wrongCodesPerCode = 2;
    PairingManager pairing(trust.store, QStringLiteral("localhost"), 8765, {}, options);
    ConnectionManager connection(trust.store, nullptr);
    HostControlServer control(pairing, connection, {});
    const QString socketPath = trust.folder.filePath(QStringLiteral("control.sock"));
    ASSERT_TRUE(control.listen(socketPath));

    // The command's output as it is flushed, line by line.
    char* printed = nullptr;
    std::size_t printedSize = 0;
    // The stream updates the pointer and the size only on a flush or close, and the buffer may
    // move as it grows. So output() reads both afresh on each call and sees flushed text only.
    std::FILE* out = open_memstream(&printed, &printedSize);
    ASSERT_NE(out, nullptr);
    const auto output = [&] { return QString::fromUtf8(printed, qsizetype(printedSize)); };
    // Stays empty until the client reports that it finished, which tells "still waiting" apart
    // from a status of 0.
    std::optional<int> exitStatus;
    {
        // The inner block destroys the client before the stream it writes to is closed.
        HostControlClient pair(socketPath, { QStringLiteral("pair") }, out, stderr);
        QObject::connect(&pair, &HostControlClient::finished, &pair, [&](int status) { exitStatus = status; });
        pair.run();
        ASSERT_TRUE(QTest::qWaitFor([&] { return output().contains(QStringLiteral("Waiting for a phone")); }, 5000))
            << output().toStdString();
        const QString first = pairing.currentCodeDigits();
        const QString wrong = first == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
        for (int i = 0; i < options.wrongCodesPerCode; ++i)
            EXPECT_FALSE(pairing.verifyPairingCodeFrom(wrong, QHostAddress(QStringLiteral("192.0.2.7"))));
        // Read without running the event loop, so the replacement must have happened inside the
        // last verifyPairingCodeFrom call. The command's output catches up in the wait below.
        const QString second = pairing.currentCodeDigits();
        ASSERT_NE(second, first);
        ASSERT_TRUE(QTest::qWaitFor([&] { return output().contains(QStringLiteral("Pairing code: ") + second); }, 5000))
            << output().toStdString();
        // Matched as one string, so the three lines must follow each other directly. The address
        // appears once although both tries came from it.
        EXPECT_TRUE(
            output().contains(QStringLiteral("The code above no longer works: a new one replaced it on display.\n"
                                             "Wrong codes came from 192.0.2.7. Someone there may be guessing.\n"
                                             "Pairing code: ")
                              + second))
            << output().toStdString();
        EXPECT_FALSE(exitStatus) << "the command gave up while its new code works";
        EXPECT_TRUE(pairing.verify(second));
        // The status has to arrive during this call or the client's destruction, because the
        // connection to the lambda ends with the client.
        pair.interrupt();
    }
    std::fclose(out);
    // The buffer belongs to the caller and may be freed only after fclose, which still writes to
    // it.
    std::free(printed);
    // 130 is the shell's convention for a command ended by Ctrl+C: 128 plus signal number 2.
    EXPECT_EQ(exitStatus, 130);
    EXPECT_TRUE(QTest::qWaitFor([&] { return pairing.currentCodeDigits().isEmpty(); }, 5000));
}

} // namespace
