/*
 * Parses JSON without exceptions and builds the envelope text around an already encoded payload,
 * which travels as base64 inside the JSON.
 */
#include "MessageEncoding.h"

#include <boost/json/parse.hpp>

namespace tovan::MessageEncoding {

namespace detail {

bool parseJson(QByteArrayView bytes, boost::json::value& out, boost::json::storage_ptr storage, std::string* error)
{
    boost::system::error_code ec;
    out = boost::json::parse(boost::json::string_view(bytes.data(), static_cast<std::size_t>(bytes.size())), ec,
                             std::move(storage));
    if (ec) {
        // `error` may be null when the caller needs only the outcome.
        if (error)
            *error = "invalid JSON: " + ec.message();
        return false;
    }
    return true;
}

QByteArray wrap(MessageChannel channel, std::string_view type, QByteArrayView payloadJson)
{
    // The payload counts at its base64 size, a third larger: 300 bytes take 400.
    wire::JsonWriter writer(
        static_cast<qsizetype>(48 + type.size() + base64::encodedSize(static_cast<std::size_t>(payloadJson.size()))));
    writer.raw("{\"channel\":");
    writer.string(rawValue(channel));
    writer.raw(",\"type\":");
    writer.string(type);
    writer.raw(",\"payload\":");
    writer.base64(payloadJson);
    writer.raw('}');
    return writer.take();
}

} // namespace detail

Result<WrappedMessage> decodeWrapped(QByteArrayView bytes)
{
    return decode<WrappedMessage>(bytes);
}

} // namespace tovan::MessageEncoding
