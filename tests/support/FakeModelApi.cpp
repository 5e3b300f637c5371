/*
 * Plays a scripted model API over HTTP/1.1 on a loopback port, driven by the Qt event loop. Bytes
 * from each accepted socket gather in that connection's buffer until a whole request is there; the
 * request is then recorded, announced through requestReceived and answered from the front of the
 * turn queue, or with a default text when the queue is empty. The event stream and the single JSON
 * message are built in one pass over the turn's blocks, so both carry the same content. The signal
 * is emitted before the queue is read, so a directly connected slot can still queue the turn for
 * that very request.
 */
#include "FakeModelApi.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <boost/json.hpp>

#include <memory>

namespace tovan::test {

namespace json = boost::json;

// Lives as long as the readyRead lambda that holds it. The QPointer turns null when the socket is
// deleted, so the record neither owns the socket nor dangles.
struct FakeModelApi::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
};

namespace {

// Takes the event name from the object's own "type", so the two lines cannot disagree; an object
// without "type" makes at() throw. {"type":"message_stop"} becomes "event: message_stop", a "data:
// " line with that JSON, and the blank line that ends an event.
QByteArray sse(const json::object& event)
{
    // Serialized JSON has its newlines escaped, so one data line is enough for any content.
    const std::string data = json::serialize(event);
    return "event: " + QByteArray(event.at("type").as_string().c_str()) + "\ndata: " + QByteArray::fromStdString(data)
        + "\n\n";
}

// Boost.JSON strings hold UTF-8, QString holds UTF-16; the conversion happens here.
json::string text(const QString& value)
{
    return json::string(value.toStdString());
}

// Content-Length counts the bytes of the body, not characters. With that length given and no
// "Connection: close", the client may send its next request on the same socket.
QByteArray httpResponse(int status, QByteArrayView reason, const QByteArray& contentType, const QByteArray& body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason.toByteArray() + "\r\nContent-Type: " + contentType
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nrequest-id: req_standin\r\n\r\n" + body;
}

} // namespace

// Empty when the body is no object or "model" is missing or no string. A body that failed to parse
// is a JSON null and ends up here too.
QString FakeModelApi::Request::model() const
{
    if (const auto* object = body.if_object())
        if (const auto* model = object->if_contains("model"); model && model->is_string())
            return QString::fromStdString(std::string(model->get_string()));
    return {};
}

// A missing or non-boolean "stream" counts as false, which makes answer() reply with one JSON
// message.
bool FakeModelApi::Request::stream() const
{
    if (const auto* object = body.if_object())
        if (const auto* stream = object->if_contains("stream"); stream && stream->is_bool())
            return stream->get_bool();
    return false;
}

// Goes through the content of each message in the request, so results from earlier turns show up
// again when the client resends its conversation. Each result is given as JSON text: a plain
// string ok comes back with its quotes, as "ok". Several results are joined by newlines.
QString FakeModelApi::Request::toolResults() const
{
    QStringList texts;
    const auto* object = body.if_object();
    const auto* messages = object ? object->if_contains("messages") : nullptr;
    if (!messages || !messages->is_array())
        return {};
    for (const auto& message : messages->get_array()) {
        const auto* content = message.is_object() ? message.get_object().if_contains("content") : nullptr;
        // Content may also be a plain string, which cannot hold a tool result.
        if (!content || !content->is_array())
            continue;
        for (const auto& item : content->get_array()) {
            if (!item.is_object() || item.get_object().if_contains("type") == nullptr
                || item.get_object().at("type") != "tool_result")
                continue;
            texts << QString::fromStdString(json::serialize(item.get_object().at("content")));
        }
    }
    return texts.join(u'\n');
}

FakeModelApi::FakeModelApi(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &FakeModelApi::accept);
    // Port 0 lets the system pick a free port; baseUrl() reads the chosen one, so it is meaningful
    // only once this has succeeded.
    m_server.listen(QHostAddress::LocalHost, 0);
}

QString FakeModelApi::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

// Turns are taken in the order queued. A sticky turn stays at the front, so those behind it are
// not reached until clearTurns() empties the queue.
void FakeModelApi::queue(Turn turn)
{
    m_turns.push_back(std::move(turn));
}

void FakeModelApi::accept()
{
    // Several connections may be pending by the time the slot runs, so it takes them until none is
    // left.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        // The lambda's shared_ptr is what keeps the Connection alive; it goes away with the
        // socket's signal connections.
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] { readRequests(connection.get()); });
        // The socket is still emitting at this point, so its deletion waits for the event loop.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

// One readyRead may bring part of a request or several at once. The loop answers each complete one
// and leaves the rest in the buffer for the next call.
void FakeModelApi::readRequests(Connection* connection)
{
    if (!connection->socket)
        return;
    connection->buffer += connection->socket->readAll();
    for (;;) {
        const qsizetype headerEnd = connection->buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QByteArray head = connection->buffer.left(headerEnd);
        qsizetype length = 0;
        for (const QByteArray& line : head.split('\n')) {
            const QByteArray field = line.trimmed();
            // The 15 is the length of "content-length:". Header names are matched in any case, and
            // a request without this header has an empty body.
            if (field.toLower().startsWith("content-length:"))
                length = field.mid(15).trimmed().toLongLong();
        }
        // The 4 is the blank line's "\r\n\r\n". With a 120-byte head and a length of 30, 154 bytes
        // are needed; at 150 nothing is consumed and the next readyRead tries again.
        if (connection->buffer.size() < headerEnd + 4 + length)
            return;
        Request request;
        const QByteArray requestLine = head.left(head.indexOf("\r\n"));
        // "POST /v1/messages HTTP/1.1" gives "/v1/messages"; value() yields an empty target for a
        // malformed line instead of reading out of range.
        request.target = requestLine.split(' ').value(1);
        const QByteArray body = connection->buffer.mid(headerEnd + 4, length);
        // Whatever remains now starts with the next request's head.
        connection->buffer.remove(0, headerEnd + 4 + length);
        boost::system::error_code error;
        // With an error_code the parser does not throw; invalid JSON leaves a null body, and the
        // request is still recorded and answered.
        request.body = json::parse(std::string_view(body.constData(), size_t(body.size())), error);
        answer(connection, std::move(request));
    }
}

void FakeModelApi::answer(Connection* connection, Request request)
{
    QTcpSocket* socket = connection->socket;
    // Recorded before the target is looked at, so requests() also lists those answered with 404
    // and the token counts.
    m_requests.push_back(request);
    Q_EMIT requestReceived();

    if (!request.target.startsWith("/v1/messages")) {
        socket->write(httpResponse(404, "Not Found", "application/json",
                                   R"({"type":"error","error":{"type":"not_found_error","message":"Not found"}})"));
        return;
    }
    // Answered before the queue is touched, so counting tokens never uses up a scripted turn.
    if (request.target.startsWith("/v1/messages/count_tokens")) {
        socket->write(httpResponse(200, "OK", "application/json", R"({"input_tokens":25})"));
        return;
    }

    Turn turn;
    if (!m_turns.empty()) {
        // A copy, since pop_front() destroys the queued one.
        turn = m_turns.front();
        if (!turn.sticky)
            m_turns.pop_front();
        ++m_answeredTurns;
    } else {
        // This fallback does not add to m_answeredTurns.
        turn = Turn::answer({ Block::text({ QStringLiteral("Done.") }) });
    }

    // An error turn ignores its blocks and gets a plain JSON body even if the request asked for a
    // stream.
    if (turn.httpStatus != 0) {
        json::object error { { "type", "error" },
                             { "error",
                               { { "type", turn.errorType.toStdString() }, { "message", text(turn.errorMessage) } } } };
        socket->write(httpResponse(turn.httpStatus, "Error", "application/json",
                                   QByteArray::fromStdString(json::serialize(error))));
        return;
    }

    const std::string messageId = "msg_standin_" + std::to_string(++m_messageCounter);
    const std::string model = request.model().isEmpty() ? "claude-standin" : request.model().toStdString();
    bool usesTool = false;
    json::array content;
    std::vector<QByteArray> events;
    events.push_back(sse({ { "type", "message_start" },
                           { "message",
                             { { "id", messageId },
                               { "type", "message" },
                               { "role", "assistant" },
                               { "model", model },
                               { "content", json::array() },
                               { "stop_reason", nullptr },
                               { "stop_sequence", nullptr },
                               { "usage", { { "input_tokens", 25 }, { "output_tokens", 1 } } } } } }));
    std::int64_t index = 0;
    for (const Block& block : turn.blocks) {
        switch (block.kind) {
        case Block::Kind::text:
        case Block::Kind::thinking: {
            const bool thinking = block.kind == Block::Kind::thinking;
            const char* kind = thinking ? "thinking" : "text";
            // The kind serves both as the type and as the name of the text field:
            // {"type":"text","text":""}.
            json::object start { { "type", kind }, { kind, "" } };
            if (thinking)
                start["signature"] = "";
            events.push_back(
                sse({ { "type", "content_block_start" }, { "index", index }, { "content_block", start } }));
            // Pieces "He" and "llo" make two deltas in the stream and one "Hello" in the single
            // message.
            QString whole;
            for (const QString& piece : block.pieces) {
                whole += piece;
                json::object delta { { "type", thinking ? "thinking_delta" : "text_delta" }, { kind, text(piece) } };
                events.push_back(sse({ { "type", "content_block_delta" }, { "index", index }, { "delta", delta } }));
            }
            json::object complete { { "type", kind }, { kind, text(whole) } };
            if (thinking) {
                // The signature follows the last thinking delta and precedes the block's stop
                // event.
                events.push_back(
                    sse({ { "type", "content_block_delta" },
                          { "index", index },
                          { "delta", { { "type", "signature_delta" }, { "signature", "c3RhbmRpbg==" } } } }));
                complete["signature"] = "c3RhbmRpbg==";
            }
            content.push_back(complete);
            break;
        }
        case Block::Kind::toolUse: {
            usesTool = true;
            events.push_back(sse({ { "type", "content_block_start" },
                                   { "index", index },
                                   { "content_block",
                                     { { "type", "tool_use" },
                                       { "id", text(block.toolId) },
                                       { "name", text(block.toolName) },
                                       { "input", json::object() } } } }));
            // The block opened with an empty input; the real one follows as JSON text in a single
            // delta. The single message carries it as a JSON value instead.
            events.push_back(
                sse({ { "type", "content_block_delta" },
                      { "index", index },
                      { "delta",
                        { { "type", "input_json_delta" }, { "partial_json", json::serialize(block.toolInput) } } } }));
            content.push_back({ { "type", "tool_use" },
                                { "id", text(block.toolId) },
                                { "name", text(block.toolName) },
                                { "input", block.toolInput } });
            break;
        }
        }
        events.push_back(sse({ { "type", "content_block_stop" }, { "index", index } }));
        ++index;
    }
    // One tool block anywhere in the turn is enough for "tool_use".
    const char* stopReason = usesTool ? "tool_use" : "end_turn";
    events.push_back(sse({ { "type", "message_delta" },
                           { "delta", { { "stop_reason", stopReason }, { "stop_sequence", nullptr } } },
                           { "usage", { { "output_tokens", 12 } } } }));
    events.push_back(sse({ { "type", "message_stop" } }));

    // The events are dropped here, so cutAfterEvents and interval act on streamed answers alone.
    if (!request.stream()) {
        json::object message {
            { "id", messageId },          { "type", "message" },
            { "role", "assistant" },      { "model", model },
            { "content", content },       { "stop_reason", stopReason },
            { "stop_sequence", nullptr }, { "usage", { { "input_tokens", 25 }, { "output_tokens", 12 } } }
        };
        socket->write(httpResponse(200, "OK", "application/json", QByteArray::fromStdString(json::serialize(message))));
        return;
    }
    // The stream's end is the connection's: no length is known in advance.
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                  "request-id: req_standin\r\nConnection: close\r\n\r\n");
    sendEvents(socket, std::move(events), turn.cutAfterEvents, turn.interval);
}

// One text block in two pieces makes seven events: message_start, block start, two deltas, block
// stop, message_delta, message_stop. A cutAfter of 3 keeps those up to the first delta; 0 leaves
// just the HTTP headers.
void FakeModelApi::sendEvents(QTcpSocket* socket, std::vector<QByteArray> events, int cutAfter,
                              std::chrono::milliseconds interval)
{
    if (cutAfter >= 0 && static_cast<size_t>(cutAfter) < events.size())
        events.resize(static_cast<size_t>(cutAfter));
    // True even when cutAfter exceeds the number of events: all are written, then the connection
    // is aborted. Otherwise disconnectFromHost() lets pending bytes go out first.
    const bool cut = cutAfter >= 0;
    if (interval.count() == 0) {
        for (const QByteArray& event : events)
            socket->write(event);
        if (cut)
            socket->abort();
        else
            socket->disconnectFromHost();
        return;
    }
    // A child of the socket, so a client that hangs up early takes the timer with it and the raw
    // pointers in the lambda are not used afterwards.
    auto* timer = new QTimer(socket);
    auto remaining = std::make_shared<std::deque<QByteArray>>(events.begin(), events.end());
    connect(timer, &QTimer::timeout, socket, [socket, timer, remaining, cut] {
        // Closing takes a tick of its own: three events at 10 ms go out at about 10, 20 and 30 ms,
        // and the end follows at 40.
        if (remaining->empty()) {
            timer->stop();
            if (cut)
                socket->abort();
            else
                socket->disconnectFromHost();
            return;
        }
        socket->write(remaining->front());
        remaining->pop_front();
    });
    timer->start(interval);
}

} // namespace tovan::test

#include "moc_FakeModelApi.cpp"
