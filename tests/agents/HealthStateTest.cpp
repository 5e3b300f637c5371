/*
 * Runs HealthState against small shell scripts placed in a fake home folder, to check what it
 * reports about installed programs and what an update leaves behind. A test writes its scripts,
 * builds a state over the fake host's environment, then starts a refresh or an update and spins
 * the event loop until the later results are in. Scripts and tests talk through files in that
 * home: each update run adds a line to "updates", and a script can wait for a file to appear. A
 * script written after the state was built shows in its setup only after a refresh or a successful
 * update.
 */
#include "AgentTestSupport.h"

#include "agents/AgentBackends.h"
#include "agents/HealthState.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Setup statuses and command-line updates of both agent programs, with fake programs.
namespace tovan {
namespace {

// Outlives any time limit of a test, and ends with the test's temporary home folder.
const QByteArray kHangs = "while [ -d \"$HOME\" ]; do sleep 0.05; done\n";

using testing::FakeHost;

enum class Program { claude, cursor };

class HealthStateTest : public ::testing::Test {
protected:
    // A program whose "update" runs `update`; every other command prints a version.
    void install(Program program, const QByteArray& update)
    {
        // The run is logged before the given fragment starts, so an update that fails or hangs is
        // counted too. The exit 0 behind the fragment makes it a success unless it exits by
        // itself, as "exit 1" does.
        host.writeProgram(
            host.home() + (program == Program::claude ? u"/.local/bin/claude"_s : u"/.local/bin/cursor-agent"_s),
            "if [ \"$1\" = update ]; then\necho run >> \"$HOME/updates\"\n" + update + "\nexit 0\nfi\necho 1.0\n");
    }

    std::unique_ptr<HealthState> makeState(HealthState::Options options = {})
    {
        // Overrides the caller's value on purpose of a short wait; the other options, such as
        // updateTimeLimit, pass through unchanged.
        options.discovery.listTimeLimit = 2s;
        return std::make_unique<HealthState>(backends, options);
    }

    // Whatever is not claude counts as cursor, here and in install(), so a further enumerator
    // needs both places changed.
    static AgentBackendType backend(Program program)
    {
        return program == Program::claude ? AgentBackendType::claude : AgentBackendType::cursor;
    }

    static void runUpdate(HealthState& state, Program program, HealthState::Broadcast broadcast)
    {
        state.runUpdate(backend(program), std::move(broadcast));
    }

    static bool inProgress(const HealthState& state, Program program)
    {
        return state.updateInProgress(backend(program));
    }

    // Turns an empty text into nullopt, so a missing message can never equal the text a test
    // expects.
    static std::optional<QString> message(const HealthState& state, Program program)
    {
        const QString text = state.updateMessage(backend(program));
        return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    }

    // Runs one update to its end; returns the model lists it broadcast.
    std::vector<AgentModelsResponse> update(HealthState& state, Program program)
    {
        std::vector<AgentModelsResponse> broadcasts;
        runUpdate(state, program, [&](const AgentModelsResponse& models) {
            // The update must still count as running while the lists go out. This order also means
            // that the list of broadcasts is complete once the wait below ends.
            EXPECT_TRUE(inProgress(state, program)) << "the update ended before the phones had the lists";
            broadcasts.push_back(models);
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return !inProgress(state, program); }, 10000));
        return broadcasts;
    }

    // Counts the lines that install()'s scripts append; no file means that no update script ever
    // ran.
    int updateRuns() const
    {
        QFile file(host.home() + u"/updates"_s);
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count("run")) : 0;
    }

    // Must stay above backends: members are built in order of declaration, and backends needs the
    // host's environment. They are destroyed in reverse, so the home folder outlasts backends.
    FakeHost host;
    AgentBackends backends { host.environment() };
};

TEST_F(HealthStateTest, SetupStatusesAreReadAtConstructionAndOnRefresh)
{
    const auto state = makeState();
    EXPECT_EQ(state->setup(AgentBackendType::claude), (AgentBackendSetupStatus { false, std::nullopt }));
    EXPECT_EQ(state->setup(AgentBackendType::cursor), (AgentBackendSetupStatus { false, false }));

    install(Program::cursor, "exit 0");
    install(Program::claude, "exit 0");
    QSignalSpy setupChanged(state.get(), &HealthState::setupChanged);
    state->refreshAgentSetup();
    EXPECT_EQ(state->setup(AgentBackendType::claude), (AgentBackendSetupStatus { true, std::nullopt }));
    // Installed, but no key.
    EXPECT_EQ(state->setup(AgentBackendType::cursor), (AgentBackendSetupStatus { true, false }));
    // Counts the signals for cursor alone, as claude's setup changes in the same refresh. Cursor
    // goes from { false, false } to { true, false } in one step, hence exactly one signal.
    EXPECT_EQ(std::count_if(setupChanged.cbegin(), setupChanged.cend(),
                            [](const QList<QVariant>& arguments) {
                                return arguments.at(0).value<AgentBackendType>() == AgentBackendType::cursor;
                            }),
              1);

    host.writeFile(host.home() + u"/.cursor/tovan-api-key"_s, "key\n");
    state->refreshAgentSetup();
    EXPECT_EQ(state->setup(AgentBackendType::cursor), (AgentBackendSetupStatus { true, true }));
}

TEST_F(HealthStateTest, ClaudesLoginStateAndWhereTheHostLookedAreShown)
{
    const auto state = makeState();
    EXPECT_TRUE(state->placesLooked(AgentBackendType::claude).contains(host.home() + u"/.local/bin"_s));
    EXPECT_TRUE(state->placesLooked(AgentBackendType::cursor).contains(host.home() + u"/.cursor/bin"_s));

    const QString claude = host.home() + u"/.local/bin/claude"_s;
    const auto loginStatus = [&](const QByteArray& answer) {
        // Commands other than "auth status" fall through to the version. The answer has to exit by
        // itself, or "1.0" would follow its JSON.
        host.writeProgram(claude, "[ \"$1 $2\" = 'auth status' ] && { " + answer + "; }\necho 1.0\n");
    };
    // Exit code 1 together with this JSON must be read as a definite "not logged in", not as an
    // unknown state.
    loginStatus("echo '{\"loggedIn\": false}'; exit 1");
    state->refreshAgentSetup();
    EXPECT_TRUE(state->setup(AgentBackendType::claude).executableFound);
    EXPECT_TRUE(state->placesLooked(AgentBackendType::claude).isEmpty());
    // The executable is known as soon as the refresh returns, but the login state arrives later
    // and has to be waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->setup(AgentBackendType::claude).loggedIn.has_value(); }, 10000));
    EXPECT_EQ(state->setup(AgentBackendType::claude), (AgentBackendSetupStatus { true, std::nullopt, false }));

    // Logged in meanwhile: the next look says so.
    loginStatus("echo '{\"loggedIn\": true}'; exit 0");
    state->refreshAgentSetup();
    // Waits for true itself, since has_value() would already be satisfied by the false from the
    // look before.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->setup(AgentBackendType::claude).loggedIn == true; }, 10000));

    // Gone: nothing is known of a login.
    QFile::remove(claude);
    state->refreshAgentSetup();
    // Checked without waiting: losing the executable must clear the login state within the refresh
    // itself.
    EXPECT_EQ(state->setup(AgentBackendType::claude), (AgentBackendSetupStatus { false, std::nullopt, std::nullopt }));
    EXPECT_FALSE(state->placesLooked(AgentBackendType::claude).isEmpty());
}

// One update script and what it must leave behind. The label becomes part of the test's name, and
// broadcasts is true just for the rows whose script ends with exit code 0.
struct UpdateCase {
    const char* label;
    Program program;
    QByteArray update;
    QString message;
    bool broadcasts;
};

// Adds only the parameter interface, because the fixture is already a Test and TestWithParam would
// bring in a second one.
class UpdateOutcomeTest : public HealthStateTest, public ::testing::WithParamInterface<UpdateCase> { };

TEST_P(UpdateOutcomeTest, LeavesItsMessage)
{
    const UpdateCase& test = GetParam();
    install(test.program, test.update);
    const auto state = makeState();
    const auto broadcasts = update(*state, test.program);
    EXPECT_EQ(message(*state, test.program), test.message);
    EXPECT_EQ(broadcasts.size(), test.broadcasts ? 1u : 0u);
    EXPECT_EQ(updateRuns(), 1);
}

// The program's own output wins over the fixed texts, even on failure: exit 4 with "no network"
// shows just that. In both_streams, " Updated to 2.1 " and "warn\n" are joined by a line break and
// trimmed at the outer ends, so the blank after 2.1 stays.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdateOutcomeTest,
    ::testing::Values(UpdateCase { "silent_success", Program::claude, "exit 0", u"Update finished"_s, true },
                      UpdateCase { "silent_failure", Program::claude, "exit 1", u"Update failed (exit 1)"_s, false },
                      UpdateCase { "both_streams", Program::claude, "printf ' Updated to 2.1 '; printf 'warn\\n' >&2",
                                   u"Updated to 2.1 \nwarn"_s, true },
                      UpdateCase { "failure_with_output", Program::cursor, "echo 'no network' >&2; exit 4",
                                   u"no network"_s, false },
                      UpdateCase { "cursor_success", Program::cursor, "echo 'Already up to date'; exit 0",
                                   u"Already up to date"_s, true }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST_F(HealthStateTest, MissingProgramsAreNotUpdated)
{
    const auto state = makeState();
    EXPECT_TRUE(update(*state, Program::claude).empty());
    EXPECT_EQ(state->updateMessage(AgentBackendType::claude), u"Install Claude Code CLI first"_s);
    EXPECT_TRUE(update(*state, Program::cursor).empty());
    EXPECT_EQ(state->updateMessage(AgentBackendType::cursor), u"Install Cursor Agent CLI first"_s);
}

TEST_F(HealthStateTest, SuccessfulUpdateRefreshesTheSetupAndSendsFreshModelLists)
{
    const auto state = makeState();
    install(Program::claude, "exit 0");
    // Makes sure the state still holds the old answer, so that the later true can only come from
    // the update.
    ASSERT_FALSE(state->setup(AgentBackendType::claude).executableFound);
    const auto broadcasts = update(*state, Program::claude);
    EXPECT_TRUE(state->setup(AgentBackendType::claude).executableFound);
    ASSERT_EQ(broadcasts.size(), 1u);
    // The version is what the fake program prints for any command but update.
    EXPECT_EQ(broadcasts.front().claudeCLIVersion, u"1.0"_s);
    EXPECT_EQ(broadcasts.front().cursorError, u"Cursor Agent CLI not installed"_s);
}

TEST_F(HealthStateTest, SecondUpdateWhileOneRunsDoesNothing)
{
    // Blocks until the test creates the file "go", so the first update is certain to be running
    // when the second is requested.
    install(Program::claude, "while [ ! -e \"$HOME/go\" ]; do sleep 0.02; done\necho done");
    const auto state = makeState();
    int broadcasts = 0;
    const auto count = [&](const AgentModelsResponse&) { ++broadcasts; };
    state->runUpdate(AgentBackendType::claude, count);
    ASSERT_TRUE(state->updateInProgress(AgentBackendType::claude));
    // The flag is set as soon as runUpdate returns; the logged line proves that the script itself
    // has started.
    ASSERT_TRUE(QTest::qWaitFor([&] { return updateRuns() == 1; }, 5000));
    state->runUpdate(AgentBackendType::claude, count);
    // The other program updates on its own.
    install(Program::cursor, "exit 0");
    state->runUpdate(AgentBackendType::cursor, {});
    EXPECT_TRUE(state->updateInProgress(AgentBackendType::cursor));

    host.writeFile(host.home() + u"/go"_s, "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->updateInProgress(AgentBackendType::claude); }, 10000));
    EXPECT_EQ(state->updateMessage(AgentBackendType::claude), u"done"_s);
    EXPECT_EQ(broadcasts, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !state->updateInProgress(AgentBackendType::cursor); }, 10000));
    // One run for each program; a second claude run would make it three.
    EXPECT_EQ(updateRuns(), 2);
}

// The script never ends by itself within the test, so only the 200 ms limit can end the update,
// with its own message and no model lists.
TEST_F(HealthStateTest, UpdateThatOutlivesItsLimitTimesOut)
{
    install(Program::claude, kHangs);
    HealthState::Options options;
    options.updateTimeLimit = 200ms;
    const auto state = makeState(options);
    EXPECT_TRUE(update(*state, Program::claude).empty());
    EXPECT_EQ(state->updateMessage(AgentBackendType::claude), u"Update timed out"_s);
}

} // namespace
} // namespace tovan
