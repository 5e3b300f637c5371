/*
 * Checks how the models offered to the phone are found. The first half feeds printed text straight
 * to the list parser and compares the models it gives. The second half runs the whole fetch
 * against shell scripts in a temporary home, where a failed step must still yield a usable list,
 * with the reason in an error field. `fetch` hides the asynchronous callback, so a test installs
 * its scripts, shortens the time limits if one of them hangs, and checks a single response.
 */
#include "AgentTestSupport.h"

#include "agents/AgentBackends.h"
#include "agents/AgentModelsDiscovery.h"

#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace tovan {
namespace {

using testing::FakeHost;

// Outlives any time limit of a test, and ends with the test's temporary home folder.
const QByteArray kHangs = "while [ -d \"$HOME\" ]; do sleep 0.05; done\n";

// A model without an identifier of its own: what the parser gives when the text holds only one
// part, or when the identifier equals the name.
AgentModel named(const QString& name)
{
    return { name, std::nullopt };
}

// Takes the name first, as `AgentModel` does, although the program prints the identifier first.
AgentModel identified(const QString& name, const QString& id)
{
    return { name, id };
}

// ---------------------------------------------------------------------------------------
// Reading the list cursor-agent prints

struct ListCase {
    // Also becomes the end of the test's name, so it must be unique in its suite and hold only
    // letters, digits and underscores.
    const char* label;
    QString output;
    std::vector<AgentModel> models;
};

// GoogleTest finds this by argument type and prints the label for a failing case, in place of the
// bytes of the struct.
void PrintTo(const ListCase& test, std::ostream* os)
{
    *os << test.label;
}

class CursorModelListTest : public ::testing::TestWithParam<ListCase> { };

TEST_P(CursorModelListTest, Parses)
{
    // In a line such as `gpt-5 - GPT-5 (Current)` the part before the dash is the identifier and
    // the rest the name, less the mark for the current model in either case. A line without that
    // split gives a name alone.
    EXPECT_EQ(AgentModelsDiscovery::parseCursorModelList(GetParam().output), GetParam().models);
}

// Put before `[1;32m` and `]0;title` in the colours case; the lost_escapes case has the same kind
// of codes without it, and they must vanish too.
const QString kEsc = QString(QChar(0x1B));

// In json_objects the five entries give four models. The mark is cut from `Sonnet 4.5 (current)`;
// `gpt-5` equals its display name and so stands alone; `name` is not read as a display name, which
// leaves `opus`; `label` and `model` make a pair; the last repeats `sonnet-4.5` and is dropped.
// The first entry with an identifier wins, while names without one are compared by exact case, so
// `Auto` and `auto` both stay.
INSTANTIATE_TEST_SUITE_P(
    Outputs, CursorModelListTest,
    ::testing::Values(
        ListCase {
            "json_strings", uR"json(  ["Auto (current)", " GPT-5 "] )json"_s, { named(u"Auto"_s), named(u"GPT-5"_s) } },
        ListCase { "json_strings_empty", u"[]"_s, {} },
        ListCase {
            "json_objects",
            uR"json([{"id":"sonnet-4.5","displayName":"Sonnet 4.5 (current)"},{"id":"gpt-5","displayName":"gpt-5"},
                        {"id":"opus","name":"Opus"},{"label":"Composer","model":"composer-1"},
                        {"id":"sonnet-4.5","display_name":"Again"}])json"_s,
            { identified(u"Sonnet 4.5"_s, u"sonnet-4.5"_s), named(u"gpt-5"_s), named(u"opus"_s),
              identified(u"Composer"_s, u"composer-1"_s) } },
        ListCase { "json_object_id_with_codes",
                   uR"json([{"id":"\u001b[1mgpt-5\u001b[0m","displayName":"GPT-5"}])json"_s,
                   { identified(u"GPT-5"_s, u"gpt-5"_s) } },
        // Nothing usable in the objects: read as a line.
        ListCase {
            "json_objects_unusable", uR"json([{"foo":"bar"}])json"_s, { named(uR"json([{"foo":"bar"}])json"_s) } },
        ListCase { "lines",
                   u"Available Models\n\nauto - Auto (current)\ngpt-5 - GPT-5 (Current)\nTIP: use --model <id>\n"_s,
                   { identified(u"Auto"_s, u"auto"_s), identified(u"GPT-5"_s, u"gpt-5"_s) } },
        ListCase { "bullets",
                   u"  * sonnet-4\n- • opus-4\n# heading\n// comment\n"_s,
                   { named(u"sonnet-4"_s), named(u"opus-4"_s) } },
        ListCase { "colours",
                   kEsc + u"[1;32mcomposer-1"_s + kEsc + u"[0m\n"_s + kEsc + u"]0;title\acheetah"_s,
                   { named(u"composer-1"_s), named(u"cheetah"_s) } },
        ListCase { "lost_escapes",
                   u"[2K[1Gsonnet-4.5 - Sonnet 4.5\n[2K[G\n"_s,
                   { identified(u"Sonnet 4.5"_s, u"sonnet-4.5"_s) } },
        ListCase { "noise_only",
                   u"Loading models…\nError: not logged in\nPlease sign in with cursor-agent login\n"
                   "Your API key is invalid\nwarning: something\n"_s,
                   {} },
        ListCase {
            "same_identifier_twice", u"auto - Auto\nauto - Automatic\n"_s, { identified(u"Auto"_s, u"auto"_s) } },
        ListCase { "names_differing_in_case", u"Auto\nauto\n"_s, { named(u"Auto"_s), named(u"auto"_s) } },
        ListCase { "blank", u" \n\t\n"_s, {} }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// ---------------------------------------------------------------------------------------
// Asking the programs

class AgentModelsDiscoveryTest : public ::testing::Test {
protected:
    AgentModelsResponse fetch(AgentModelsDiscovery::Options options = {})
    {
        // Declared first and so destroyed last, because the callback writes to it by reference.
        std::optional<AgentModelsResponse> response;
        QObject context;
        AgentBackends backends(host.environment());
        // The discovery object is a temporary that is gone after this statement, so the answer
        // must arrive without it.
        AgentModelsDiscovery(backends, options).fetchModels(&context, [&](AgentModelsResponse r) {
            response = std::move(r);
        });
        // Callers may rely on the callback coming later from the event loop, even when nothing is
        // installed and there is no program to wait for.
        EXPECT_FALSE(response) << "answered before returning";
        EXPECT_TRUE(QTest::qWaitFor([&] { return response.has_value(); }, 20000));
        // After a timeout this gives a default response, so the caller's checks go on without
        // reading an empty optional.
        return response.value_or(AgentModelsResponse {});
    }

    // The script ignores its arguments, so the default one answers the login question with its
    // version text as well, and that must not count as an error.
    void installClaude(const QByteArray& version = "echo '2.0.14 (Claude Code)'\n")
    {
        host.writeProgram(host.home() + u"/.local/bin/claude"_s, version);
    }

    // Returns the path of the script, which the response should name. The spaces in the default
    // version show that the output is trimmed.
    QString installCursor(const QByteArray& listModels, const QByteArray& version = "echo ' 2025.10.02-abc '\n")
    {
        return host.writeProgram(host.home() + u"/.local/bin/cursor-agent"_s,
                                 "case \"$1\" in\n-v) " + version + " ;;\n--list-models)\n" + listModels
                                     + "\n;;\nesac\n");
    }

    FakeHost host;
};

TEST_F(AgentModelsDiscoveryTest, NothingInstalledGivesThePresetsAndBothErrors)
{
    const auto response = fetch();
    EXPECT_EQ(response.cursorModels, AgentModelPresets::cursor());
    EXPECT_EQ(response.claudeModels, AgentModelPresets::claude());
    EXPECT_EQ(response.cursorError, u"Cursor Agent CLI not installed"_s);
    EXPECT_EQ(response.claudeError, u"Claude Code CLI not installed"_s);
    EXPECT_FALSE(response.cursorCLIVersion);
    EXPECT_FALSE(response.claudeCLIVersion);
    // With no program found, the path is the bare name.
    EXPECT_EQ(response.cursorAgentPath, u"cursor-agent"_s);
}

TEST_F(AgentModelsDiscoveryTest, InstalledProgramsGiveTheirVersionsAndLists)
{
    installClaude();
    const QString cursor = installCursor("printf 'auto - Auto (current)\\ngpt-5 - GPT-5\\n'");
    const auto response = fetch();
    // The claude list comes from the built-in catalogue; the program is asked only for its version
    // and login.
    EXPECT_EQ(response.claudeModels, ClaudeModelCatalog::models());
    EXPECT_EQ(response.claudeModels.size(), 7u);
    EXPECT_EQ(response.claudeCLIVersion, u"2.0.14 (Claude Code)"_s);
    EXPECT_FALSE(response.claudeError);
    EXPECT_EQ(response.cursorModels,
              (std::vector<AgentModel> { identified(u"Auto"_s, u"auto"_s), identified(u"GPT-5"_s, u"gpt-5"_s) }));
    EXPECT_EQ(response.cursorCLIVersion, u"2025.10.02-abc"_s);
    EXPECT_FALSE(response.cursorError);
    EXPECT_EQ(response.cursorAgentPath, cursor);
}

TEST_F(AgentModelsDiscoveryTest, ClaudeWhoseVersionHangsStillOffersTheCatalogue)
{
    installClaude(kHangs);
    AgentModelsDiscovery::Options options;
    // The script hangs for any argument, so both questions put to it run into their limits.
    // Neither timeout is reported as an error.
    options.versionTimeLimit = 200ms;
    options.loginStatusTimeLimit = 200ms;
    const auto response = fetch(options);
    EXPECT_EQ(response.claudeModels, ClaudeModelCatalog::models());
    EXPECT_FALSE(response.claudeCLIVersion);
    EXPECT_FALSE(response.claudeError);
}

// What `claude auth status --json` answers, and what the phone is told.
struct LoginCase {
    const char* label;
    // Shell commands run for `auth`; their output and exit status are the answer.
    QByteArray authStatus;
    std::optional<QString> error;
};

// The fixture is already a `testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test` base.
class ClaudeLoginTest : public AgentModelsDiscoveryTest, public ::testing::WithParamInterface<LoginCase> { };

TEST_P(ClaudeLoginTest, TheModelsAnswerSaysWhenClaudeIsNotLoggedIn)
{
    // The version has a branch of its own, so only the login answer differs between cases.
    installClaude("case \"$1\" in\n-v) echo '2.1.346 (Claude Code)' ;;\nauth) " + GetParam().authStatus
                  + "\n;;\nesac\n");
    AgentModelsDiscovery::Options options;
    options.loginStatusTimeLimit = 300ms;
    const auto response = fetch(options);
    EXPECT_EQ(response.claudeError, GetParam().error);
    // The catalogue stands: it is what the program offers once logged in.
    EXPECT_EQ(response.claudeModels, ClaudeModelCatalog::models());
    EXPECT_EQ(response.claudeCLIVersion, u"2.1.346 (Claude Code)"_s);
}

const QString kNotLoggedIn = u"Claude Code CLI not logged in (run claude auth login on the computer)"_s;

// The answer must say that nobody is logged in; a failing exit status alone is not enough.
// `unknown_command` exits with 1 just as `not_logged_in` does, yet gives no error.
INSTANTIATE_TEST_SUITE_P(
    Answers, ClaudeLoginTest,
    ::testing::Values(
        LoginCase { "not_logged_in", "echo '{\"loggedIn\": false, \"authMethod\": \"none\"}'; exit 1", kNotLoggedIn },
        LoginCase { "api_key",
                    "echo '{\"loggedIn\": true, \"authMethod\": \"api_key\", \"apiKeySource\": \"ANTHROPIC_API_KEY\"}'",
                    std::nullopt },
        LoginCase { "plain_text", "echo 'Not logged in. Run claude auth login to authenticate.'; exit 1",
                    kNotLoggedIn },
        // An older program without the command says nothing of its login.
        LoginCase { "unknown_command", "echo \"error: unknown command 'auth'\" >&2; exit 1", std::nullopt },
        LoginCase { "hangs", kHangs, std::nullopt }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

struct CursorFailure {
    const char* label;
    // Body of the script's `--list-models` branch; `-v` goes on working, so the version must
    // survive the failed listing.
    QByteArray listModels;
    QString error;
};

class CursorFailureTest : public AgentModelsDiscoveryTest, public ::testing::WithParamInterface<CursorFailure> { };

TEST_P(CursorFailureTest, FallsBackToThePresets)
{
    installCursor(GetParam().listModels);
    AgentModelsDiscovery::Options options;
    options.listTimeLimit = 300ms;
    const auto response = fetch(options);
    EXPECT_EQ(response.cursorError, GetParam().error);
    EXPECT_EQ(response.cursorModels, AgentModelPresets::cursor());
    EXPECT_EQ(response.cursorCLIVersion, u"2025.10.02-abc"_s);
}

// When the program fails, its trimmed standard error comes before its trimmed output: ` err ` and
// ` out ` give `err out`. Silent failures name the exit code. When it succeeds without a usable
// line, the output is quoted up to 200 characters: `error: ` takes 7, which leaves room for 193 of
// the 300 letters. Each of those is two bytes in UTF-8, so a cut by bytes would give a shorter
// text.
INSTANTIATE_TEST_SUITE_P(
    Failures, CursorFailureTest,
    ::testing::Values(
        CursorFailure { "exit_with_both_streams", "echo ' out '; echo ' err ' >&2; exit 2", u"err out"_s },
        CursorFailure { "exit_with_stdout", "echo 'not logged in'; exit 1", u"not logged in"_s },
        CursorFailure { "exit_silently", "exit 7", u"cursor-agent --list-models exited with code 7"_s },
        CursorFailure { "empty", "exit 0", u"No models parsed from cursor-agent output"_s },
        CursorFailure { "noise_only", "printf '\\n  Error: not logged in  \\n'",
                        u"No models parsed from cursor-agent output: Error: not logged in"_s },
        // Cut after 200 characters, not bytes.
        CursorFailure { "long_noise", "printf 'error: '; i=0; while [ $i -lt 300 ]; do printf 'é'; i=$((i+1)); done",
                        u"No models parsed from cursor-agent output: error: "_s + QString(193, u'é') },
        CursorFailure { "hangs", kHangs, u"Timed out listing Cursor models (check network and CURSOR_API_KEY)"_s }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

} // namespace
} // namespace tovan
