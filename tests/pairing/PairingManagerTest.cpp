#include "pairing/PairingManager.h"
#include "pairing/QrCode.h"
#include "support/TestStores.h"

#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovan;

namespace {

class PairingManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<PairingManager> makeManager(PairingManager::Options options = {})
    {
        return std::make_unique<PairingManager>(
            trust.store, QStringLiteral("localhost"), 8765, [this](const QString& event) { events.append(event); },
            options);
    }

    test::TestTrustStore trust;
    QStringList events;
};

TEST(PairingCodeTest, ACodeIsComparedOnItsNumericCharacters)
{
    struct Case {
        QString text;
        std::optional<QString> digits;
    };
    const Case cases[] = {
        { QStringLiteral("123456"), QStringLiteral("123456") },
        { QStringLiteral("123 456"), QStringLiteral("123456") },
        { QStringLiteral("12-34-56"), QStringLiteral("123456") },
        { QStringLiteral("1234567"), std::nullopt },
        { QStringLiteral("12345"), std::nullopt },
        { QString(), std::nullopt },
        // Digits of other scripts are numeric characters too.
        { QStringLiteral("١٢٣٤٥٦"), QStringLiteral("١٢٣٤٥٦") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QString kept = PairingCode::numericCharacters(c.text);
        if (c.digits) {
            EXPECT_EQ(kept, *c.digits);
        } else {
            EXPECT_NE(kept.toUcs4().size(), 6);
        }
    }
}

TEST(PairingCodeTest, GeneratedCodesAreSixAsciiDigitsSpreadOverAllValues)
{
    std::array<int, 10> seen {};
    for (int i = 0; i < 500; ++i) {
        const QString digits = PairingCode::generate().digits();
        ASSERT_EQ(digits.size(), 6);
        for (QChar c : digits) {
            ASSERT_TRUE(c >= u'0' && c <= u'9');
            ++seen[std::size_t(c.unicode() - u'0')];
        }
    }
    // 3000 draws: every digit shows up about 300 times; none may be missing.
    for (int count : seen)
        EXPECT_GT(count, 150);
}

TEST_F(PairingManagerTest, CodesAreCheckedAgainstTheCodeOnDisplay)
{
    auto manager = makeManager();
    EXPECT_FALSE(manager->verifyPairingCode(QString()));
    EXPECT_FALSE(manager->verifyPairingCode(QStringLiteral("000000")));

    manager->generateCode();
    ASSERT_TRUE(manager->currentCode());
    const QString digits = manager->currentCode()->digits();
    EXPECT_TRUE(manager->isPairing());
    EXPECT_TRUE(manager->verifyPairingCode(digits));
    EXPECT_TRUE(manager->verifyPairingCode(digits.left(3) + QStringLiteral(" - ") + digits.mid(3)));
    EXPECT_FALSE(manager->verifyPairingCode(digits + QStringLiteral("1")));
    EXPECT_EQ(manager->pairingLink(), QStringLiteral("tovan://pair?code=%1&host=localhost&port=8765").arg(digits));
    EXPECT_EQ(events, QStringList { QStringLiteral("server_pairing_generated") });

    manager->clearCode();
    EXPECT_FALSE(manager->isPairing());
    EXPECT_FALSE(manager->verifyPairingCode(digits));
}

// Wrong codes never take the code away: after enough of them a new code is on display, which
// works at once; where the wrong codes came from stays known until the user asks for a code.
TEST_F(PairingManagerTest, WrongCodesReplaceTheCodeOnDisplay)
{
    auto manager = makeManager();
    manager->generateCode();
    const QString digits = manager->currentCode()->digits();
    const QString wrong = digits == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    const int perCode = PairingManager::Options().wrongCodesPerCode;
    QSignalSpy changed(manager.get(), &PairingManager::currentCodeChanged);
    const QHostAddress guesser(QStringLiteral("192.0.2.7"));
    for (int i = 0; i < perCode - 1; ++i)
        EXPECT_FALSE(manager->verifyPairingCodeFrom(wrong, guesser));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(manager->verifyPairingCode(digits));
    EXPECT_FALSE(manager->verifyPairingCodeFrom(wrong, guesser));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(manager->isPairing());
    ASSERT_TRUE(manager->currentCode());
    EXPECT_TRUE(manager->verifyPairingCode(manager->currentCode()->digits()));
    EXPECT_EQ(manager->guessingAddresses(), QStringList { QStringLiteral("192.0.2.7") });

    manager->generateCode();
    EXPECT_TRUE(manager->guessingAddresses().isEmpty());
}

TEST_F(PairingManagerTest, OnlyTheLatestQrImageIsKept)
{
    auto manager = makeManager();
    QSignalSpy images(manager.get(), &PairingManager::qrImageChanged);
    manager->generateCode();
    manager->generateCode();
    const QString link = manager->pairingLink();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->qrImage().isNull(); }, 5000));
    // Let both renders finish and deliver; the first code's must not replace the second's.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    const auto expected = QrCode::encode(link.toUtf8());
    ASSERT_TRUE(expected);
    EXPECT_EQ(manager->qrImage(), expected->render(10));
}

TEST_F(PairingManagerTest, CompletedPairingIsPublished)
{
    auto manager = makeManager();
    manager->loadPairedDevices();
    EXPECT_TRUE(manager->isDeviceListLoaded());
    manager->generateCode();
    QSignalSpy paired(manager.get(), &PairingManager::paired);

    // The server stores the pairing, then tells the manager.
    ASSERT_TRUE(trust.store->storeClientCertificate(QStringLiteral("PHONE-B"), "cert-b"));
    std::optional<PairingCompletion> completion;
    manager->onPairingComplete(QStringLiteral("PHONE-B"), "cert-b", [&](PairingCompletion c) { completion = c; });
    ASSERT_TRUE(completion);
    // A canonical upper-case UUID, as every identifier the phone sees.
    EXPECT_EQ(completion->sessionID, completion->sessionID.toUpper());
    EXPECT_FALSE(QUuid::fromString(completion->sessionID).isNull());
    EXPECT_FALSE(completion->relayToken);
    EXPECT_TRUE(manager->justPaired());
    EXPECT_FALSE(manager->isPairing());
    EXPECT_EQ(manager->pairedDeviceIDs(), QStringList { QStringLiteral("PHONE-B") });
    EXPECT_EQ(paired.count(), 1);
    EXPECT_TRUE(events.contains(QStringLiteral("server_pairing_completed")));

    std::optional<QString> token = QStringLiteral("unset");
    manager->issueRelayToken(QStringLiteral("PHONE-B"), [&](std::optional<QString> t) { token = t; });
    EXPECT_FALSE(token);
}

TEST_F(PairingManagerTest, UnpairingForgetsTheDeviceAndRefreshesTheList)
{
    ASSERT_TRUE(trust.store->storeClientCertificate(QStringLiteral("PHONE-A"), "cert-a"));
    ASSERT_TRUE(trust.store->storeClientCertificate(QStringLiteral("PHONE-B"), "cert-b"));
    auto manager = makeManager();
    manager->loadPairedDevices();
    EXPECT_EQ(manager->pairedDeviceIDs(), (QStringList { QStringLiteral("PHONE-A"), QStringLiteral("PHONE-B") }));

    ASSERT_TRUE(manager->unpair(QStringLiteral("PHONE-A")));
    EXPECT_EQ(manager->pairedDeviceIDs(), QStringList { QStringLiteral("PHONE-B") });
    EXPECT_EQ(trust.store->pairingKnown(QStringLiteral("PHONE-A")), false);
    EXPECT_TRUE(events.contains(QStringLiteral("server_device_unpaired")));
}

} // namespace
