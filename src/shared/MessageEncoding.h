#pragma once

#include "MessageChannel.h"
#include "Result.h"
#include "WireRecord.h"
#include "WrappedMessage.h"

#include <QByteArray>
#include <QByteArrayView>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

// Writes and reads envelopes and payload records. Stateless, so safe on every thread.
namespace tovan::MessageEncoding {

namespace detail {
// `out` must already use `storage`, so the parsed tree is moved in, not copied.
bool parseJson(QByteArrayView bytes, boost::json::value& out, boost::json::storage_ptr storage, std::string* error);
QByteArray wrap(MessageChannel channel, std::string_view type, QByteArrayView payloadJson);
} // namespace detail

// The JSON of one record. Absent when a value has no JSON form (a non-finite number).
template <wire::WireObject T>
std::optional<QByteArray> encode(const T& record)
{
    wire::JsonWriter writer;
    if (!wire::ValueCodec<T>::write(writer, record))
        return std::nullopt;
    return writer.take();
}

// One envelope ready to send: the record's JSON, base64, inside the envelope's JSON.
template <wire::WireObject T>
std::optional<QByteArray> encodeWrapped(MessageChannel channel, std::string_view type, const T& payload)
{
    const auto json = encode(payload);
    if (!json)
        return std::nullopt;
    return detail::wrap(channel, type, *json);
}

// Reads the payload bytes of an envelope as a record of type T; the error says where and
// why they do not read.
template <wire::WireObject T>
Result<T> decode(QByteArrayView bytes)
{
    // Most payloads fit the stack buffer, so parsing does not touch the heap.
    unsigned char buffer[16384];
    boost::json::monotonic_resource resource(buffer, sizeof buffer);
    boost::json::value json(&resource);
    std::string error;
    if (!detail::parseJson(bytes, json, &resource, &error))
        return Error { QString::fromStdString(error) };
    T record {};
    wire::DecodeError err;
    if (!wire::ValueCodec<T>::read(json, record, err))
        return Error { QString::fromStdString(err.message()) };
    return record;
}

Result<WrappedMessage> decodeWrapped(QByteArrayView bytes);

} // namespace tovan::MessageEncoding
