#include "AgentTestSupport.h"

#include "shared/MessageEncoding.h"

#include <QRegularExpression>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace Qt::StringLiterals;

namespace tovan {

void PrintTo(const AgentEventPayload& event, std::ostream* os)
{
    const auto json = MessageEncoding::encode(event);
    *os << (json ? json->toStdString() : std::string("<unencodable>"));
}

namespace testing {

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

void FakeHost::symlink(const QString& target, const QString& linkPath) const
{
    QDir().mkpath(QFileInfo(linkPath).path());
    // The target is stored as given, relative or not.
    EXPECT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(linkPath).constData()), 0)
        << linkPath.toStdString();
}

} // namespace tovan::testing
