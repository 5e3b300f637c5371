#pragma once

#include "shared/PortMessages.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

namespace tovan {

// Raw DEFLATE (RFC 1951: no zlib or gzip header or trailer). Absent if zlib fails.
std::optional<QByteArray> rawDeflate(QByteArrayView data);

// Whether a body saves enough by compression to be worth the time, judged from samples.
bool worthCompressing(QByteArrayView data);

struct HttpResponseLimits {
    // Larger bodies are compressed when samples of them say it pays and the result is smaller.
    qsizetype compressAbove = 131072;
    // The largest body carried in one message; larger ones go in chunks of this size.
    qsizetype maxMessageBody = 262144;
};

// The "port_http_response" messages for one response, in sending order: the body
// compressed when it is large and shrinks by enough ("X-Tovan-Encoding": "zlib"), then split.
std::vector<PortHttpResponse> httpResponseMessages(const QString& requestId, int statusCode, HeaderMap headers,
                                                   QByteArray body, HttpResponseLimits limits = {});

// The one message that reports a failed request.
PortHttpResponse httpFailure(const QString& requestId, const QString& error);

} // namespace tovan
