#include "shared/TerminalOutputEnvelope.h"
#include "shared/MessageEncoding.h"
#include "shared/TerminalMessages.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace tovan {
namespace {

// The hand-written envelope must be exactly what the generic codec writes, for every
// identifier the phone may choose and every size one terminal read can have.
TEST(TerminalOutputEnvelopeTest, MatchesTheGenericEncodingByteForByte)
{
    const QString identifiers[] = {
        QString(),
        QStringLiteral("s"),
        QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
        QStringLiteral("say \"hi\""),
        QStringLiteral("back\\slash and /slash"),
        QString::fromUtf8("controls \x01\x08\x09\x0a\x0c\x0d\x1b\x1f end"),
        QString::fromUtf8("a\0b", 3),
        QString::fromUtf8("\x7f delete is not escaped"),
        QString::fromUtf8("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"),
        QString(QChar(0xD800)) + QStringLiteral(" lone surrogate"),
        QString(1000, QLatin1Char('x')),
    };
    QByteArray data(4096, Qt::Uninitialized);
    QRandomGenerator random(20240611);
    for (auto& b : data)
        b = char(random.bounded(256));

    for (const QString& id : identifiers) {
        const TerminalOutputEnvelope envelope(id);
        for (qsizetype size = 0; size <= data.size(); ++size) {
            const QByteArray chunk = data.left(size);
            const auto expected = MessageEncoding::encodeWrapped(MessageChannel::terminal, TerminalType::output,
                                                                 TerminalOutputPayload { id, chunk });
            ASSERT_TRUE(expected);
            const QByteArray built = envelope.encode(chunk);
            ASSERT_EQ(built, *expected) << "identifier " << id.toStdString() << ", " << size << " bytes";
            ASSERT_EQ(built.capacity(), built.size()) << "the size was not computed exactly";
        }
        EXPECT_EQ(encodeTerminalOutput(id, data), envelope.encode(data));
    }
}

} // namespace
} // namespace tovan
