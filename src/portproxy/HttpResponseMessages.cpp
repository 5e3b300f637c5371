#include "HttpResponseMessages.h"

#include <zlib.h>

#include <memory>

namespace tovan {

std::optional<QByteArray> rawDeflate(QByteArrayView data)
{
    z_stream stream {};
    // Negative window bits: raw DEFLATE.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    const std::unique_ptr<z_stream, decltype(&deflateEnd)> owner(&stream, &deflateEnd);

    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // deflateBound leaves room for the whole result, so one call finishes.
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        return std::nullopt;
    out.truncate(static_cast<qsizetype>(stream.total_out));
    return out;
}

std::vector<PortHttpResponse> httpResponseMessages(const QString& requestId, int statusCode, HeaderMap headers,
                                                   QByteArray body, HttpResponseLimits limits)
{
    if (body.size() > limits.compressAbove) {
        if (auto compressed = rawDeflate(body); compressed && compressed->size() < body.size()) {
            body = std::move(*compressed);
            headers[QStringLiteral("X-Tovan-Encoding")] = QStringLiteral("zlib");
        }
    }

    std::vector<PortHttpResponse> messages;
    const qsizetype size = body.size();
    if (size <= limits.maxMessageBody) {
        messages.push_back(
            { requestId, statusCode, std::move(headers), std::move(body), std::nullopt, std::nullopt, std::nullopt });
        return messages;
    }
    const qsizetype total = (size + limits.maxMessageBody - 1) / limits.maxMessageBody;
    messages.reserve(static_cast<std::size_t>(total));
    for (qsizetype k = 0; k < total; ++k) {
        messages.push_back({ requestId, statusCode, k == 0 ? headers : HeaderMap {},
                             body.mid(k * limits.maxMessageBody, limits.maxMessageBody), std::nullopt, k, total });
    }
    return messages;
}

PortHttpResponse httpFailure(const QString& requestId, const QString& error)
{
    return { requestId, 0, {}, std::nullopt, error, std::nullopt, std::nullopt };
}

} // namespace tovan
