/*
 * Checks outgoing HTTP/1.1 request parts and reads responses incrementally. Outgoing paths, names
 * and values are refused rather than escaped when they hold bytes that could break a line.
 * Incoming bytes are cut into lines by one shared helper that accepts both line endings. The head
 * parser keeps no state, so it needs the whole buffer from its first byte on each call, while the
 * chunked decoder remembers its place and removes what it has used. The head's size tells a caller
 * where the body begins.
 */
#include "HttpMessage.h"

#include <QList>

#include <charconv>

namespace tovan::http {

namespace {

// The longest chunk size line, extensions and line end included.
constexpr qsizetype kMaxSizeLine = 1024;

// Plain ranges keep the test independent of the locale; bytes above ASCII fail it.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// Strips spaces and tabs only. The result is a view into the same bytes, so it must not outlive
// them.
QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

bool equalsIgnoringCase(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// One line without its end ("\r\n", or a bare "\n" as lenient readers accept), and the
// position after it; absent while the line is not complete.
std::optional<std::pair<QByteArrayView, qsizetype>> nextLine(QByteArrayView buffer, qsizetype from)
{
    // For "ab\r\ncd" from 0, the newline is at 3: the line is "ab" and the next position is 4.
    const qsizetype end = buffer.indexOf('\n', from);
    if (end < 0)
        return std::nullopt;
    QByteArrayView line = buffer.sliced(from, end - from);
    if (line.endsWith('\r'))
        line.chop(1);
    return std::pair { line, end + 1 };
}

} // namespace

std::optional<QByteArray> requestTarget(const QString& path)
{
    const QByteArray bytes = path.toUtf8();
    if (!bytes.isEmpty() && !bytes.startsWith('/') && !bytes.startsWith('?'))
        return std::nullopt;
    // Bytes of a non-ASCII character fail whether char is signed (negative, so below 0x20) or
    // unsigned (above 0x7f). The fragment is checked too, although it is cut off afterwards.
    for (const char c : bytes)
        if (c <= 0x20 || c >= 0x7f)
            return std::nullopt;
    QByteArray target = bytes.left(bytes.indexOf('#') < 0 ? bytes.size() : bytes.indexOf('#'));
    // Only an empty path or a bare query lacks the slash here: "?a=1#top" becomes "/?a=1".
    if (!target.startsWith('/'))
        target.prepend('/');
    return target;
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

bool isFieldValue(QByteArrayView text)
{
    // Empty text passes, since a field may have an empty value.
    for (const char c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

bool appendFields(QByteArray& out, const std::map<QString, QString>& fields,
                  std::initializer_list<QByteArrayView> reserved)
{
    // Collected apart from `out`, so that a bad field found late leaves nothing half written.
    QByteArray lines;
    for (const auto& [name, value] : fields) {
        const QByteArray n = name.toUtf8();
        const QByteArray v = value.toUtf8();
        if (!isToken(n) || !isFieldValue(v))
            return false;
        // The reserved names are compared in lower case, so "HOST" is skipped by "host". This
        // comes after validation: a reserved field with a bad value still fails the whole call.
        const QByteArray lower = n.toLower();
        bool skip = false;
        for (const QByteArrayView r : reserved)
            skip = skip || lower == r;
        if (skip)
            continue;
        lines += n + ": " + trimmed(v).toByteArray() + "\r\n";
    }
    out += lines;
    return true;
}

std::optional<QByteArray> ResponseHead::field(QByteArrayView name) const
{
    std::optional<QByteArray> found;
    for (const auto& [n, v] : fields)
        if (equalsIgnoringCase(n, name))
            found = v;
    return found;
}

bool ResponseHead::fieldHasToken(QByteArrayView name, QByteArrayView token) const
{
    // Every field of that name is searched, as a list may be spread over several. "keep-alive,
    // Upgrade" holds "upgrade" once its items are trimmed.
    for (const auto& [n, v] : fields) {
        if (!equalsIgnoringCase(n, name))
            continue;
        for (const QByteArray& item : v.split(','))
            if (equalsIgnoringCase(trimmed(item), token))
                return true;
    }
    return false;
}

HeadStatus parseResponseHead(QByteArrayView buffer, ResponseHead& head)
{
    auto line = nextLine(buffer, 0);
    // Without a full line, a buffer longer than the five-character prefix can already be refused
    // when it starts differently; a shorter one waits for more.
    if (!line)
        return buffer.size() > 5 && !buffer.startsWith("HTTP/") ? HeadStatus::invalid : HeadStatus::incomplete;
    // HTTP/1.x SP 3DIGIT [SP reason]
    const QByteArrayView status = line->first;
    // In "HTTP/1.1 200 OK" the space is at 8, the code at 9 to 11 and the next space at 12. Twelve
    // bytes are enough because the reason may be missing.
    if (status.size() < 12 || !status.startsWith("HTTP/1.") || status[8] != ' ')
        return HeadStatus::invalid;
    int code = 0;
    const auto digits = status.sliced(9, 3);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + 3, code);
    // Checking `end` refuses a code such as "20x", where the conversion stops early without an
    // error.
    if (error != std::errc() || end != digits.data() + 3 || (status.size() > 12 && status[12] != ' '))
        return HeadStatus::invalid;

    // Filled locally and moved into `head` only at the blank line, so an incomplete or invalid
    // result leaves `head` untouched.
    HeaderFields fields;
    qsizetype position = line->second;
    for (;;) {
        line = nextLine(buffer, position);
        if (!line)
            return HeadStatus::incomplete;
        position = line->second;
        const QByteArrayView text = line->first;
        if (text.isEmpty())
            break;
        // A folded line continues the previous field's value.
        if (text.front() == ' ' || text.front() == '\t') {
            if (fields.empty())
                return HeadStatus::invalid;
            fields.back().second += ' ' + trimmed(text).toByteArray();
            continue;
        }
        const qsizetype colon = text.indexOf(':');
        // Refuses a missing colon (-1) and an empty name (0). A space before the colon fails too,
        // as it is no token character.
        if (colon <= 0 || !isToken(text.first(colon)))
            return HeadStatus::invalid;
        fields.emplace_back(text.first(colon).toByteArray(), trimmed(text.sliced(colon + 1)).toByteArray());
    }
    head.statusCode = code;
    head.fields = std::move(fields);
    head.size = position;
    return HeadStatus::complete;
}

// Each pass handles one state, so one call can cross many chunks: "5\r\nhello\r\n0\r\n\r\n" goes
// through size, data, dataEnd, size and trailer to done. Bytes after the body stay in `in`, and a
// call after done consumes nothing.
ChunkedDecoder::Status ChunkedDecoder::feed(QByteArray& in, QByteArray& body)
{
    qsizetype position = 0;
    // Removal waits until the return because the line views point into `in`, and removing earlier
    // would invalidate them.
    const auto consumed = [&](Status status) {
        in.remove(0, position);
        return status;
    };
    while (m_state != State::done) {
        switch (m_state) {
        case State::size: {
            // A size line past 1 KiB is refused whether or not its end has arrived yet:
            // the outcome must not depend on how the body was cut into reads.
            const auto line = nextLine(in, position);
            if (!line)
                return consumed(in.size() - position > kMaxSizeLine ? Status::invalid : Status::needMore);
            if (line->second - position > kMaxSizeLine)
                return consumed(Status::invalid);
            position = line->second;
            QByteArrayView size = line->first;
            if (const qsizetype extension = size.indexOf(';'); extension >= 0)
                size = size.first(extension);
            size = trimmed(size);
            qint64 value = 0;
            const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), value, 16);
            // A number too large for 64 bits sets `error`, trailing junk leaves `end` short, and a
            // minus sign, which the signed conversion accepts, is caught by the last test.
            // "1A;x=y" gives 26.
            if (size.isEmpty() || error != std::errc() || end != size.data() + size.size() || value < 0)
                return consumed(Status::invalid);
            m_remaining = value;
            m_state = value == 0 ? State::trailer : State::data;
            break;
        }
        case State::data: {
            // A chunk may span reads: with 10 bytes due and 4 here, 4 are taken and `m_remaining`
            // keeps 6 for the next call.
            const qint64 take = std::min<qint64>(m_remaining, in.size() - position);
            body.append(in.constData() + position, take);
            position += take;
            m_remaining -= take;
            if (m_remaining > 0)
                return consumed(Status::needMore);
            m_state = State::dataEnd;
            break;
        }
        case State::dataEnd: {
            const auto line = nextLine(in, position);
            // Only a line end may follow the data, so three bytes without a newline cannot become
            // valid.
            if (!line)
                return consumed(in.size() - position > 2 ? Status::invalid : Status::needMore);
            if (!line->first.isEmpty())
                return consumed(Status::invalid);
            position = line->second;
            m_state = State::size;
            break;
        }
        case State::trailer: {
            // Trailer fields are read past and dropped, as a client that does not ask
            // for them does.
            const auto line = nextLine(in, position);
            if (!line)
                return consumed(Status::needMore);
            position = line->second;
            if (line->first.isEmpty())
                m_state = State::done;
            break;
        }
        case State::done:
            break;
        }
    }
    return consumed(Status::done);
}

} // namespace tovan::http
