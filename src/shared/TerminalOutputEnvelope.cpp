#include "TerminalOutputEnvelope.h"

#include "Base64.h"
#include "WireRecord.h"

#include <cstring>
#include <string_view>

namespace tovan {

namespace {
constexpr std::string_view kEnvelopeHead = R"({"channel":"terminal","type":"terminal_output","payload":")";
constexpr std::string_view kPayloadKey = R"({"session_id":)";
constexpr std::string_view kDataKey = R"(,"data":")";
constexpr std::string_view kStringEnd = R"("})";

char* put(char* out, std::string_view text)
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}
} // namespace

TerminalOutputEnvelope::TerminalOutputEnvelope(const QString& sessionId)
{
    wire::JsonWriter writer(m_payloadPrefix);
    writer.raw(kPayloadKey);
    writer.string(sessionId);
    writer.raw(kDataKey);
}

QByteArray TerminalOutputEnvelope::encode(QByteArrayView data) const
{
    const auto prefixSize = static_cast<std::size_t>(m_payloadPrefix.size());
    const std::size_t payloadSize
        = prefixSize + base64::encodedSize(static_cast<std::size_t>(data.size())) + kStringEnd.size();
    const std::size_t total = kEnvelopeHead.size() + base64::encodedSize(payloadSize) + kStringEnd.size();

    QByteArray out(static_cast<qsizetype>(total), Qt::Uninitialized);
    char* const begin = out.data();

    // The payload JSON is written at the very end of the buffer and then encoded forwards
    // into its final place. The encoder reads each 3-byte group before writing its 4
    // characters, and the write position stays at least two bytes behind the next unread
    // byte, so nothing unread is overwritten and no second buffer is needed.
    char* const payload = begin + total - payloadSize;
    char* cursor = put(payload, std::string_view(m_payloadPrefix.constData(), prefixSize));
    cursor = base64::encodeInto(data, cursor);
    put(cursor, kStringEnd);

    cursor = put(begin, kEnvelopeHead);
    cursor = base64::encodeInto(QByteArrayView(payload, static_cast<qsizetype>(payloadSize)), cursor);
    put(cursor, kStringEnd);
    return out;
}

QByteArray encodeTerminalOutput(const QString& sessionId, QByteArrayView data)
{
    return TerminalOutputEnvelope(sessionId).encode(data);
}

} // namespace tovan
