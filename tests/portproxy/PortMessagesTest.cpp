#include "shared/PortMessages.h"
#include "shared/DataEnvelope.h"
#include "shared/MessageEncoding.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

// Keys travel in snake case; optional fields without a value are left out.
TEST(PortMessagesTest, RecordsTravelInSnakeCaseWithoutAbsentFields)
{
    const PortHttpResponse chunk { QStringLiteral("r1"),
                                   200,
                                   { { QStringLiteral("Content-Type"), QStringLiteral("text/plain") } },
                                   QByteArray("hi"),
                                   std::nullopt,
                                   1,
                                   2 };
    EXPECT_EQ(
        *MessageEncoding::encode(chunk),
        R"({"request_id":"r1","status_code":200,"headers":{"Content-Type":"text/plain"},"body":"aGk=","chunk_index":1,"total_chunks":2})");
    const PortHttpResponse failure {
        QStringLiteral("r2"), 0, {}, std::nullopt, QStringLiteral("Invalid port"), std::nullopt, std::nullopt
    };
    EXPECT_EQ(*MessageEncoding::encode(failure),
              R"({"request_id":"r2","status_code":0,"headers":{},"error":"Invalid port"})");
    EXPECT_EQ(*MessageEncoding::encode(PortTcpClose { QStringLiteral("s"), std::nullopt }), R"({"stream_id":"s"})");

    const auto request = MessageEncoding::decode<PortHttpRequest>(
        QByteArrayLiteral(R"({"request_id":"r","port":3000,"method":"GET","path":"/a?b=1","headers":{"X-Case":"v"}})"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->port, 3000);
    EXPECT_EQ(request->headers.at(QStringLiteral("X-Case")), QStringLiteral("v"));
    EXPECT_FALSE(request->body);
    const auto close = MessageEncoding::decode<PortStreamClose>(QByteArrayLiteral(R"({"streamId":"s","code":4000})"));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, 4000);
}

// The stream data envelopes written by hand are exactly what the generic writer makes.
TEST(PortMessagesTest, HandWrittenDataEnvelopesMatchTheGenericEncoding)
{
    QByteArray data(70000, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 251);
    const QString ids[] = { QStringLiteral("stream-1"), QStringLiteral("quote \" and \\ and \n") };
    for (const QString& id : ids) {
        const DataEnvelope tcp(MessageChannel::port, PortType::tcpData, kStreamIdKey, id);
        const DataEnvelope ws(MessageChannel::port, PortType::streamData, kStreamIdKey, id);
        for (const qsizetype size : { 0, 1, 2, 3, 65536, 70000 }) {
            const QByteArray chunk = data.first(size);
            EXPECT_EQ(
                tcp.encode(chunk),
                *MessageEncoding::encodeWrapped(MessageChannel::port, PortType::tcpData, PortTcpData { id, chunk }));
            EXPECT_EQ(ws.encode(chunk),
                      *MessageEncoding::encodeWrapped(MessageChannel::port, PortType::streamData,
                                                      PortStreamData { id, chunk }));
        }
    }
}

} // namespace
} // namespace tovan
