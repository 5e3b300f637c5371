/*
 * Defines the messages that carry HTTP exchanges, WebSocket streams and TCP streams to local
 * ports. Each record is a plain struct whose wireFields() pairs wire names with member pointers,
 * so one table describes its layout. An HTTP response is matched to its request by requestId,
 * while the messages of a stream share a streamId from its opening through its data to its close.
 * The PortType strings name the kind of message and are not fields of the records themselves.
 */
#pragma once

#include "WireRecord.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>

// Records of the port channel: HTTP requests to local ports, and WebSocket and TCP
// streams to them.
namespace tovan {

namespace PortType {
// Both ends have to use the same spelling: changing one of these values cuts off peers that still
// send the old one.
inline constexpr std::string_view httpRequest = "port_http_request";
inline constexpr std::string_view httpResponse = "port_http_response";
inline constexpr std::string_view streamOpen = "port_stream_open";
inline constexpr std::string_view streamData = "port_stream_data";
inline constexpr std::string_view streamClose = "port_stream_close";
inline constexpr std::string_view tcpConnect = "port_tcp_connect";
inline constexpr std::string_view tcpData = "port_tcp_data";
inline constexpr std::string_view tcpClose = "port_tcp_close";
} // namespace PortType

// The key the stream identifier travels under in the data records, for the envelopes
// written by hand (DataEnvelope).
inline constexpr std::string_view kStreamIdKey = "stream_id";

using HeaderMap = std::map<QString, QString>;

struct PortHttpRequest {
    QString requestId;
    // Wider than a port number, so the range has to be checked before the value is narrowed to 16
    // bits, where 65616 would turn into 80.
    std::int64_t port = 0;
    QString method;
    // Path and query, appended unchanged after the authority.
    QString path;
    // The map holds one value per name, so a header that occurs twice has to be combined before it
    // is stored. Names that differ only in case are separate keys.
    HeaderMap headers;
    // Optional, so that a request without a body can be told from one with an empty body.
    std::optional<QByteArray> body;

    // A new member also needs an entry here, because this tuple is what lists the record's fields.
    static constexpr auto wireFields()
    {
        return std::tuple {
            wire::field("requestId", &PortHttpRequest::requestId), wire::field("port", &PortHttpRequest::port),
            wire::field("method", &PortHttpRequest::method),       wire::field("path", &PortHttpRequest::path),
            wire::field("headers", &PortHttpRequest::headers),     wire::field("body", &PortHttpRequest::body)
        };
    }
};

struct PortHttpResponse {
    QString requestId;
    // 0 when the request failed; `error` then says why.
    std::int64_t statusCode = 0;
    HeaderMap headers;
    std::optional<QByteArray> body;
    std::optional<QString> error;
    // Only on a body split over several messages.
    std::optional<std::int64_t> chunkIndex;
    std::optional<std::int64_t> totalChunks;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("requestId", &PortHttpResponse::requestId),
                            wire::field("statusCode", &PortHttpResponse::statusCode),
                            wire::field("headers", &PortHttpResponse::headers),
                            wire::field("body", &PortHttpResponse::body),
                            wire::field("error", &PortHttpResponse::error),
                            wire::field("chunkIndex", &PortHttpResponse::chunkIndex),
                            wire::field("totalChunks", &PortHttpResponse::totalChunks) };
    }
};

struct PortStreamOpen {
    QString streamId;
    std::int64_t port = 0;
    QString path;
    HeaderMap headers;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("streamId", &PortStreamOpen::streamId),
                            wire::field("port", &PortStreamOpen::port), wire::field("path", &PortStreamOpen::path),
                            wire::field("headers", &PortStreamOpen::headers) };
    }
};

// The data records also have envelopes written by hand with kStreamIdKey, so a renamed or
// reordered field has to be matched there.
struct PortStreamData {
    QString streamId;
    QByteArray data;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("streamId", &PortStreamData::streamId),
                            wire::field("data", &PortStreamData::data) };
    }
};

struct PortStreamClose {
    QString streamId;
    // Absent when the stream closes without a code, which 0 could not express.
    std::optional<std::int64_t> code;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("streamId", &PortStreamClose::streamId),
                            wire::field("code", &PortStreamClose::code) };
    }
};

struct PortTcpConnect {
    QString streamId;
    std::int64_t port = 0;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("streamId", &PortTcpConnect::streamId),
                            wire::field("port", &PortTcpConnect::port) };
    }
};

// TCP has no message boundaries, so the way bytes are split over these records carries no meaning;
// only their order does.
struct PortTcpData {
    QString streamId;
    QByteArray data;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("streamId", &PortTcpData::streamId), wire::field("data", &PortTcpData::data) };
    }
};

struct PortTcpClose {
    QString streamId;
    std::optional<QString> error;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("streamId", &PortTcpClose::streamId),
                            wire::field("error", &PortTcpClose::error) };
    }
};

} // namespace tovan
