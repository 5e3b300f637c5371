/*
 * Turns agent events into wire JSON for comparison, builds throwaway home and root folders with
 * scripted programs, and records the messages a backend sends. FakeHost supplies the environment
 * for the code under test; scripts from writeAgent() leave numbered files under the home folder,
 * which runs() reads back. AgentRecorder keeps the arrived envelopes in `messages`, and events(),
 * statuses() and uploads() decode their payloads again at each call, so they show what has arrived
 * by then. The events it returns can go straight to expectEvents().
 */
#include "AgentTestSupport.h"

#include "shared/MessageEncoding.h"

#include <QRegularExpression>
#include <QTest>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

using namespace Qt::StringLiterals;

namespace tovan {

// Googletest finds these overloads by argument-dependent lookup, so they have to sit in the
// namespace of the printed types.
void PrintTo(const AgentEventPayload& event, std::ostream* os)
{
    const auto json = MessageEncoding::encode(event);
    *os << (json ? json->toStdString() : std::string("<unencodable>"));
}

void PrintTo(const AgentModel& model, std::ostream* os)
{
    *os << '{' << model.name.toStdString();
    if (model.cliModelId)
        *os << " / " << model.cliModelId->toStdString();
    *os << '}';
}

namespace testing {

// Going through the encoder and back makes comparisons look at the wire form, where the order of
// object keys does not matter. An event that cannot be encoded fails the test and is left out,
// which shifts the positions after it.
boost::json::value eventsJson(const std::vector<AgentEventPayload>& events)
{
    boost::json::array array;
    for (const auto& event : events) {
        const auto bytes = MessageEncoding::encode(event);
        EXPECT_TRUE(bytes);
        if (bytes)
            array.push_back(boost::json::parse(
                boost::json::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size()))));
    }
    return array;
}

void expectEvents(const std::vector<AgentEventPayload>& events, const boost::json::value& expectedJson)
{
    boost::json::value actual = eventsJson(events);
    boost::json::value expected = expectedJson;
    ASSERT_TRUE(expected.is_array());
    static const QRegularExpression uuid(u"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"_s);
    std::set<std::string> freshIds;
    auto& actualArray = actual.as_array();
    auto& expectedArray = expected.as_array();
    // Stopping at the shorter list keeps the indexes valid; a difference in length still fails the
    // final comparison.
    for (std::size_t i = 0; i < std::min(actualArray.size(), expectedArray.size()); ++i) {
        auto& want = expectedArray[i].as_object();
        const auto* id = want.if_contains("id");
        if (!id || !id->is_string() || id->get_string() != "<fresh>")
            continue;
        const auto* got = actualArray[i].as_object().if_contains("id");
        ASSERT_TRUE(got && got->is_string()) << "event " << i << " has no id";
        const std::string gotId(got->get_string());
        EXPECT_TRUE(uuid.match(QString::fromStdString(gotId)).hasMatch()) << gotId;
        EXPECT_TRUE(freshIds.insert(gotId).second) << "identifier used twice: " << gotId;
        // With the real identifier copied in, the final comparison passes over this field and
        // still checks the rest of the object.
        want["id"] = got->get_string();
    }
    EXPECT_EQ(actual, expected) << "  actual: " << boost::json::serialize(actual)
                                << "\nexpected: " << boost::json::serialize(expected);
}

void expectEvents(const std::vector<AgentEventPayload>& events, std::string_view expectedJson)
{
    expectEvents(events, boost::json::parse(expectedJson));
}

} // namespace testing
} // namespace tovan

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace tovan::testing {

FakeHost::FakeHost()
{
    EXPECT_TRUE(m_dir.isValid());
    QDir().mkpath(home());
    QDir().mkpath(root());
}

// A HOME already in `base` is replaced; with the default empty base, HOME is the only variable in
// the result.
AgentHostEnvironment FakeHost::environment(const QProcessEnvironment& base) const
{
    QProcessEnvironment environment = base;
    environment.insert(u"HOME"_s, home());
    return { environment, root() };
}

QString FakeHost::writeFile(const QString& path, const QByteArray& contents) const
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(contents);
    return path;
}

QString FakeHost::writeProgram(const QString& path, const QByteArray& body) const
{
    writeFile(path, "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// The leading :: picks the POSIX call over this method. That call fails if something already
// exists at the link path.
void FakeHost::symlink(const QString& target, const QString& linkPath) const
{
    QDir().mkpath(QFileInfo(linkPath).path());
    // The target is stored as given, relative or not.
    EXPECT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(linkPath).constData()), 0)
        << linkPath.toStdString();
}

} // namespace tovan::testing

namespace tovan::testing {

// The run number is the count of files already there plus one, so with two recorded runs the next
// one writes file 3; this holds for runs that start one after another. Fields end in NUL, so
// arguments may contain line breaks. Recording comes before `body`, so a run that is killed later
// is still listed.
QString FakeHost::writeAgent(const QString& name, const QByteArray& body) const
{
    return writeProgram(home() + u"/.local/bin/"_s + name,
                        "runs=\"$HOME/.agent-runs\"\n"
                        "mkdir -p \"$runs\"\n"
                        "n=$(($(ls \"$runs\" | wc -l) + 1))\n"
                        "printf '%s\\0' \"$PWD\" \"$@\" > \"$runs/$n\"\n"
                            + body);
}

std::vector<QStringList> FakeHost::runs() const
{
    std::vector<QStringList> all;
    // Counts up until a number has no file, so a gap in the numbering would end the list.
    for (int n = 1;; ++n) {
        QFile file(home() + u"/.agent-runs/"_s + QString::number(n));
        if (!file.open(QIODevice::ReadOnly))
            return all;
        QStringList fields = QString::fromUtf8(file.readAll()).split(QChar(u'\0'));
        // The final NUL leaves one empty piece after the split. Only that one goes, so a real
        // empty last argument stays: /tmp, -p and an empty string come back as three fields.
        if (!fields.isEmpty() && fields.last().isEmpty())
            fields.removeLast();
        all.push_back(fields);
    }
}

// An envelope that cannot be decoded fails the test and is dropped; one for another channel fails
// it too but is kept.
void AgentRecorder::send(const QByteArray& envelope)
{
    const auto message = MessageEncoding::decodeWrapped(envelope);
    EXPECT_TRUE(message) << envelope.toStdString();
    if (!message)
        return;
    EXPECT_EQ(message->channel, MessageChannel::agent);
    messages.push_back(*message);
}

namespace {

bool isType(const WrappedMessage& message, std::string_view type)
{
    return message.type == QLatin1String(type.data(), qsizetype(type.size()));
}

template <class T>
std::vector<T> recordsOf(const std::vector<WrappedMessage>& messages, std::string_view type)
{
    std::vector<T> records;
    for (const auto& message : messages) {
        if (!isType(message, type))
            continue;
        auto record = MessageEncoding::decode<T>(message.payload);
        EXPECT_TRUE(record) << message.payload.toStdString();
        if (record)
            records.push_back(std::move(*record));
    }
    return records;
}

QString wireName(auto value)
{
    for (const auto& [candidate, name] : wireEnumValues(value))
        if (candidate == value)
            return QString::fromLatin1(name);
    return u"?"_s;
}

} // namespace

// A payload that cannot be decoded becomes "?" without a test failure here, so the list has one
// word per message.
QStringList AgentRecorder::summary() const
{
    QStringList words;
    for (const auto& message : messages) {
        if (isType(message, AgentType::status)) {
            const auto status = MessageEncoding::decode<AgentSessionStatus>(message.payload);
            words << (status ? wireName(status->status) : u"?"_s);
        } else if (isType(message, AgentType::event)) {
            const auto event = MessageEncoding::decode<AgentEvent>(message.payload);
            words << (event ? wireName(event->event.eventType()) : u"?"_s);
        } else if (isType(message, AgentType::fileUploadResponse)) {
            words << u"upload"_s;
        } else if (isType(message, AgentType::models)) {
            words << u"models"_s;
        } else {
            words << message.type;
        }
    }
    return words;
}

std::vector<AgentEventPayload> AgentRecorder::events() const
{
    std::vector<AgentEventPayload> payloads;
    for (auto& event : recordsOf<AgentEvent>(messages, AgentType::event))
        payloads.push_back(std::move(event.event));
    return payloads;
}

std::vector<AgentSessionStatus> AgentRecorder::statuses() const
{
    return recordsOf<AgentSessionStatus>(messages, AgentType::status);
}

std::vector<AgentFileUploadResponse> AgentRecorder::uploads() const
{
    return recordsOf<AgentFileUploadResponse>(messages, AgentType::fileUploadResponse);
}

// Waiting runs the Qt event loop, which lets queued work on this thread deliver messages. The
// count covers everything received so far, including messages from before the call. A timeout
// returns false without failing the test, so callers have to check the result.
bool AgentRecorder::waitFor(std::string_view type, std::size_t count, std::chrono::milliseconds deadline) const
{
    return QTest::qWaitFor(
        [&] {
            return std::size_t(std::count_if(messages.begin(), messages.end(),
                                             [&](const WrappedMessage& m) { return isType(m, type); }))
                >= count;
        },
        int(deadline.count()));
}

bool AgentRecorder::waitForStatus(AgentSessionState state, std::size_t count, std::chrono::milliseconds deadline) const
{
    return QTest::qWaitFor(
        [&] {
            const auto all = statuses();
            return std::size_t(std::count_if(all.begin(), all.end(),
                                             [&](const AgentSessionStatus& s) { return s.status == state; }))
                >= count;
        },
        int(deadline.count()));
}

QString fixturePath(const QString& name)
{
    return QStringLiteral(TOVAN_AGENT_FIXTURES) + u'/' + name;
}

// Each non-blank line holds a JSON array, possibly empty, and they are joined flat: [a,b], [] and
// [c] give a, b, c.
boost::json::value fixtureEvents(const QString& name)
{
    QFile file(fixturePath(name + u".events.jsonl"_s));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    boost::json::array all;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const boost::json::value events
            = boost::json::parse(std::string_view(line.constData(), std::size_t(line.size())));
        for (const auto& event : events.as_array())
            all.push_back(event);
    }
    return all;
}

} // namespace tovan::testing
