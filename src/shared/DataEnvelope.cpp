#include "DataEnvelope.h"

#include "Base64.h"
#include "WireRecord.h"

#include <cstring>

namespace tovan {

namespace {
constexpr std::string_view kDataKey = R"(,"data":")";
constexpr std::string_view kStringEnd = R"("})";

char* put(char* out, std::string_view text)
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

std::string_view view(const QByteArray& bytes)
{
    return { bytes.constData(), static_cast<std::size_t>(bytes.size()) };
}
} // namespace

DataEnvelope::DataEnvelope(MessageChannel channel, std::string_view type, std::string_view idKey, const QString& id)
{
    wire::JsonWriter head;
    head.raw(R"({"channel":)");
    head.string(rawValue(channel));
    head.raw(R"(,"type":)");
    head.string(type);
    head.raw(R"(,"payload":")");
    m_envelopeHead = head.take();

    wire::JsonWriter prefix;
    prefix.raw('{');
    prefix.key(idKey);
    prefix.string(id);
    prefix.raw(kDataKey);
    m_payloadPrefix = prefix.take();
}

namespace {
std::size_t payloadSizeFor(std::size_t prefixSize, qsizetype dataSize)
{
    return prefixSize + base64::encodedSize(static_cast<std::size_t>(dataSize)) + kStringEnd.size();
}
} // namespace

qsizetype DataEnvelope::encodedSize(qsizetype dataSize) const
{
    const std::size_t payloadSize = payloadSizeFor(std::size_t(m_payloadPrefix.size()), dataSize);
    return m_envelopeHead.size() + static_cast<qsizetype>(base64::encodedSize(payloadSize) + kStringEnd.size());
}

void DataEnvelope::encodeInto(QByteArrayView data, char* const begin) const
{
    const std::string_view prefix = view(m_payloadPrefix);
    const std::size_t payloadSize = payloadSizeFor(prefix.size(), data.size());
    const auto total = static_cast<std::size_t>(encodedSize(data.size()));

    // The payload JSON is written at the very end of the buffer and then encoded forwards
    // into its final place. The encoder reads each 3-byte group before writing its 4
    // characters, and the write position stays at least two bytes behind the next unread
    // byte, so nothing unread is overwritten and no second buffer is needed.
    char* const payload = begin + total - payloadSize;
    char* cursor = put(payload, prefix);
    cursor = base64::encodeInto(data, cursor);
    put(cursor, kStringEnd);

    cursor = put(begin, view(m_envelopeHead));
    cursor = base64::encodeInto(QByteArrayView(payload, static_cast<qsizetype>(payloadSize)), cursor);
    put(cursor, kStringEnd);
}

QByteArray DataEnvelope::encode(QByteArrayView data) const
{
    QByteArray out(encodedSize(data.size()), Qt::Uninitialized);
    encodeInto(data, out.data());
    return out;
}

} // namespace tovan
