#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// The pieces of HTTP/1.1 the host speaks as a client: checking what the phone asks a local
// port for before it reaches a request line, and reading the head of a response (a local
// server's, or the answer to a WebSocket upgrade).
namespace tovan::http {

using HeaderFields = std::vector<std::pair<QByteArray, QByteArray>>;

// The request target for `path` on "<scheme>://127.0.0.1:<port>": the path and query
// exactly as given ("/" when empty), without the fragment. Absent when the path would not
// form a URL on that authority: it must be empty or begin with "/" or "?", and hold only
// visible ASCII, so nothing can end the request line or name another host.
std::optional<QByteArray> requestTarget(const QString& path);

// RFC 9110 token: a method or a field name.
bool isToken(QByteArrayView text);
// A field value that cannot end its line or the head.
bool isFieldValue(QByteArrayView text);

// Appends "name: value\r\n" for every field, skipping names in `reserved` (lower case).
// False, with nothing appended, when a name or value cannot be sent as it is.
bool appendFields(QByteArray& out, const std::map<QString, QString>& fields,
                  std::initializer_list<QByteArrayView> reserved);

struct ResponseHead {
    int statusCode = 0;
    HeaderFields fields;
    // Bytes of the head, blank line included.
    qsizetype size = 0;

    // The last field of that name (names compare without case), if any.
    std::optional<QByteArray> field(QByteArrayView name) const;
    // Whether a comma-separated field of that name lists `token` (without case).
    bool fieldHasToken(QByteArrayView name, QByteArrayView token) const;
};

enum class HeadStatus { incomplete, invalid, complete };

// Reads the status line and header fields at the start of `buffer`.
HeadStatus parseResponseHead(QByteArrayView buffer, ResponseHead& head);

// Decodes a body sent with "Transfer-Encoding: chunked", as it arrives.
class ChunkedDecoder {
public:
    enum class Status { needMore, done, invalid };

    // Consumes what it can from the front of `in`, appending the data to `body`.
    Status feed(QByteArray& in, QByteArray& body);

private:
    enum class State { size, data, dataEnd, trailer, done };
    State m_state = State::size;
    qint64 m_remaining = 0;
};

} // namespace tovan::http
