#include "HttpResponseMessages.h"

#include <zlib.h>

#include <memory>

namespace tovan {

std::optional<QByteArray> rawDeflate(QByteArrayView data)
{
    z_stream stream {};
    // Negative window bits: raw DEFLATE. The fastest level: on the text a development
    // server sends it saves nearly as much as the default one at a third of the time, and
    // the time is the phone's wait for its page.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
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

bool worthCompressing(QByteArrayView data)
{
    // A few samples spread over the body stand for it: images, video, archives and other
    // compressed formats save nothing, and deflating a megabyte of them costs the phone
    // tens of milliseconds.
    constexpr qsizetype kSample = 4 * 1024;
    constexpr int kSamples = 4;
    if (data.size() <= kSamples * kSample)
        return true;
    qsizetype sampled = 0;
    qsizetype compressed = 0;
    for (int k = 0; k < kSamples; ++k) {
        const qsizetype at = (data.size() - kSample) * k / (kSamples - 1);
        const auto deflated = rawDeflate(data.sliced(at, kSample));
        if (!deflated)
            return false;
        sampled += kSample;
        compressed += deflated->size();
    }
    // Less than a tenth saved is not worth the time on either side.
    return compressed * 10 < sampled * 9;
}

std::vector<PortHttpResponse> httpResponseMessages(const QString& requestId, int statusCode, HeaderMap headers,
                                                   QByteArray body, HttpResponseLimits limits)
{
    if (body.size() > limits.compressAbove && worthCompressing(body)) {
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
