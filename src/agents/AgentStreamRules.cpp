/*
 * Turns single lines of JSON text into objects and reads values out of them by type, then shortens
 * and words what it finds for display. A line goes through parseObject first; the look-ups then
 * report a value of the wrong type the same way as an absent one, so callers need one fallback for
 * both. The pointers some look-ups return lead into the parsed object and live only as long as it
 * does. Nothing here keeps state between calls.
 */
#include "AgentStreamRules.h"

#include "shared/WireRecord.h"

#include <QStringList>
#include <QTextBoundaryFinder>
#include <QUuid>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>

using namespace Qt::StringLiterals;

namespace tovan::AgentStreamRules {

std::optional<boost::json::object> parseObject(QByteArrayView line)
{
    boost::json::parse_options options;
    // Tool inputs can nest deeply; the parser keeps its own stack, so depth costs no recursion.
    options.max_depth = 1024;
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(
        boost::json::string_view(line.data(), static_cast<std::size_t>(line.size())), ec, {}, options);
    // Valid JSON of another kind, such as [1] or 7, is refused like broken text. The parse takes
    // the whole line as one value, so an empty line or text after the closing brace is an error
    // too.
    if (ec || !value.is_object())
        return std::nullopt;
    return std::move(value.get_object());
}

std::optional<QString> extractSessionId(QByteArrayView line)
{
    const auto object = parseObject(line);
    if (!object)
        return std::nullopt;
    return stringAt(*object, "session_id");
}

QString toQString(boost::json::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<QString> stringAt(const boost::json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return toQString(value->get_string());
}

const boost::json::object* objectAt(const boost::json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    return value ? value->if_object() : nullptr;
}

std::optional<std::int64_t> integerAt(const boost::json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    if (!value || !(value->is_number()))
        return std::nullopt;
    std::int64_t out = 0;
    wire::DecodeError ignored;
    // The reason for a failed conversion is dropped: the caller sees the same empty result as for
    // a missing key.
    if (!wire::readInteger(*value, out, ignored))
        return std::nullopt;
    return out;
}

const boost::json::array* objectArrayAt(const boost::json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    const auto* array = value ? value->if_array() : nullptr;
    if (!array)
        return nullptr;
    // One element of another type rejects the whole list, which lets callers use get_object() on
    // the elements without a check. An empty array passes, so front() needs a test first.
    for (const auto& element : *array)
        if (!element.is_object())
            return nullptr;
    return array;
}

QString truncated(const QString& text, qsizetype limit, Mark mark)
{
    // Every cluster holds at least one UTF-16 unit, so a short text cannot be too long.
    if (text.size() <= limit)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    // Each step moves to the end of one more cluster: "abcd" with limit 3 gives positions 1, 2, 3
    // and the cut "abc". Reaching the end within the limit means nothing is lost, so the text
    // comes back without a mark. The mark is added on top of the limit, not counted in it.
    for (qsizetype count = 0; count < limit; ++count) {
        position = finder.toNextBoundary();
        if (position < 0 || position >= text.size())
            return text;
    }
    QString cut = text.left(position);
    if (mark == Mark::ellipsis)
        cut += u'\u2026';
    return cut;
}

QString compactJson(const boost::json::value& value)
{
    const std::string text = boost::json::serialize(value);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString fileName(const QString& path)
{
    qsizetype end = path.size();
    // "/a/b//" shrinks to "/a/b". Stopping at one character keeps "/" itself, which is returned as
    // it is below. For a path with no slash lastIndexOf gives -1, so mid starts at 0 and keeps it
    // all.
    while (end > 1 && path.at(end - 1) == u'/')
        --end;
    const QString trimmedPath = path.left(end);
    if (trimmedPath == u"/"_s)
        return trimmedPath;
    return trimmedPath.mid(trimmedPath.lastIndexOf(u'/') + 1);
}

QString freshIdentifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

namespace {

QString numberText(const boost::json::value& value)
{
    if (value.is_int64())
        return QString::number(value.get_int64());
    if (value.is_uint64())
        return QString::number(value.get_uint64());
    // The shortest text that reads back as the same number: 1.5, 3, 1e+300.
    char buffer[32];
    // to_chars writes no terminator, so the length comes from the returned end. The result needs
    // at most 24 characters for a double, which fits the buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get_double());
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

} // namespace

std::map<QString, QString> flattenArguments(const boost::json::object& input)
{
    std::map<QString, QString> arguments;
    for (const auto& member : input) {
        const boost::json::value& value = member.value();
        QString text;
        if (value.is_string())
            text = truncated(toQString(value.get_string()), 200, Mark::none);
        else if (value.is_bool())
            text = value.get_bool() ? u"1"_s : u"0"_s;
        else if (value.is_number())
            text = numberText(value);
        else
            text = truncated(compactJson(value), 200, Mark::none);
        arguments.insert_or_assign(toQString(member.key()), std::move(text));
    }
    return arguments;
}

QString longValue(const boost::json::value& value)
{
    if (value.is_string())
        return truncated(toQString(value.get_string()), 12000, Mark::none);
    return truncated(compactJson(value), 12000);
}

QString taskListSummary(const boost::json::object& input)
{
    const auto* todos = objectArrayAt(input, "todos");
    if (!todos || todos->empty())
        return u"Updating task list"_s;
    qsizetype done = 0, inProgress = 0, pending = 0, cancelled = 0;
    for (const auto& item : *todos) {
        // A missing or unfamiliar status ends up as pending, so the counts add up to the total:
        // "completed", "completed" and "blocked" give "3 tasks · 2 done · 1 pending".
        const QString status = stringAt(item.get_object(), "status").value_or(QString()).toLower();
        if (status == u"completed"_s)
            ++done;
        else if (status == u"in_progress"_s || status == u"inprogress"_s)
            ++inProgress;
        else if (status == u"cancelled"_s || status == u"canceled"_s)
            ++cancelled;
        else
            ++pending;
    }
    QStringList parts { QString::number(todos->size()) + u" tasks"_s };
    const auto add = [&parts](qsizetype count, const QString& label) {
        if (count > 0)
            parts << QString::number(count) + label;
    };
    add(done, u" done"_s);
    add(inProgress, u" in progress"_s);
    add(pending, u" pending"_s);
    add(cancelled, u" cancelled"_s);
    return parts.join(u" \u00B7 "_s);
}

QString subagentSummary(const QString& description, const QString& kind)
{
    const QString trimmed = description.trimmed();
    const QString shown = trimmed.isEmpty() ? u"Subagent task"_s : truncated(trimmed, 100);
    const QString summary = kind.isEmpty() ? u"Subagent: "_s + shown : u"Subagent ("_s + kind + u"): "_s + shown;
    // The description alone may take 101 clusters with its mark. Without a kind the label adds 10
    // and the text fits; a kind of 7 letters adds 20, and the 121 are cut again here.
    return truncated(summary, 120);
}

AgentEventPayload resultEvent(const boost::json::object& line)
{
    return SessionResultPayload { integerAt(line, "duration_ms"), stringAt(line, "subtype").value_or(u"unknown"_s) };
}

AgentEventPayload systemEvent(const boost::json::object& line)
{
    SystemInitPayload payload;
    if (const auto* message = objectAt(line, "message")) {
        const auto* content = objectArrayAt(*message, "content");
        if (content && !content->empty()) {
            const auto text = stringAt(content->front().get_object(), "text");
            if (text && !text->isEmpty())
                payload.message = *text;
        }
    }
    return payload;
}

} // namespace tovan::AgentStreamRules
