#include "AgentModelsDiscovery.h"

#include "AgentBackends.h"
#include "AgentCLIProcess.h"
#include "AgentLogging.h"
#include "AgentStreamRules.h"
#include "ClaudeCodeBackend.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <boost/json/parse.hpp>

#include <memory>
#include <set>

using namespace Qt::StringLiterals;

namespace tovan {

namespace ClaudeModelCatalog {

std::vector<AgentModel> models()
{
    std::vector<AgentModel> list;
    for (const QString& name : { u"Default"_s, u"Opus"_s, u"Sonnet"_s, u"Haiku"_s, u"Opus plan"_s,
                                 u"Sonnet (1M context)"_s, u"Opus (1M context)"_s })
        list.push_back({ name, std::nullopt });
    return list;
}

} // namespace ClaudeModelCatalog

namespace {

// ---------------------------------------------------------------------------------------
// Text clean-up

// Blanks within a line: tab and the space separators, not line breaks.
bool isBlankCharacter(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

template <class Predicate>
QString trimmedBy(const QString& text, Predicate trimmable)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && trimmable(text.at(begin)))
        ++begin;
    while (end > begin && trimmable(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString withoutCurrentMarker(QString text)
{
    static const QString marker = u" (current)"_s;
    while (text.toLower().endsWith(marker)) {
        text.chop(marker.size());
        text = text.trimmed();
    }
    return text;
}

// Colour and cursor sequences: control sequences, operating-system commands, and any
// escape character left over.
QString withoutTerminalCodes(QString text)
{
    static const QRegularExpression controlSequence(uR"(\x{1B}\[[\p{Nd};?]*[\p{Zs}\-/]*[@-~])"_s);
    static const QRegularExpression operatingSystemCommand(uR"(\x{1B}\][^\x{07}\x{1B}]*(?:\x{07}|\x{1B}\\))"_s);
    text.remove(controlSequence);
    text.remove(operatingSystemCommand);
    text.remove(QChar(0x1B));
    return text;
}

// Pieces of control sequences whose escape character was lost on the way ("[2K[1G").
QString withoutLeadingFragments(QString text)
{
    static const QRegularExpression fragments(uR"(^(?:\[\p{Nd}*[A-Za-z])+)"_s);
    for (;;) {
        const auto match = fragments.match(text);
        if (!match.hasMatch() || match.capturedLength() == 0)
            return text;
        text.remove(0, match.capturedLength());
    }
}

QString cleaned(const QString& text)
{
    return withoutLeadingFragments(withoutTerminalCodes(text)).trimmed();
}

// Headings, hints, sign-in prompts and errors the program prints around its list.
bool isNoiseLine(const QString& line)
{
    const QString text = line.trimmed().toLower();
    if (text.isEmpty())
        return true;
    for (const char* exact : { "models", "available models", "loading models", "available headers" })
        if (text == QLatin1String(exact))
            return true;
    for (const char* prefix : { "loading models", "available models", "tip:", "note:", "error:", "warning:" })
        if (text.startsWith(QLatin1String(prefix)))
            return true;
    for (const char* part :
         { "use --model", "/model ", "no models available", "models are not available", "could not load",
           "failed to load", "failed to fetch", "unauthorized", "authentication", "not authenticated",
           "invalid api key", "please log in", "please sign in", "not logged in" })
        if (text.contains(QLatin1String(part)))
            return true;
    return text.contains(QLatin1String("api key")) && text.contains(QLatin1String("invalid"));
}

// Keeps the first model of each identifier (or name, for models without one).
std::vector<AgentModel> deduplicated(std::vector<AgentModel> models)
{
    std::set<QString> seen;
    std::vector<AgentModel> kept;
    for (AgentModel& model : models)
        if (seen.insert(model.cliModelId.value_or(model.name)).second)
            kept.push_back(std::move(model));
    return kept;
}

// ---------------------------------------------------------------------------------------
// The three readings of a model list

std::optional<std::vector<AgentModel>> fromJsonStrings(const boost::json::array& array)
{
    std::vector<AgentModel> models;
    for (const auto& element : array) {
        if (!element.is_string())
            return std::nullopt;
        models.push_back(
            { withoutCurrentMarker(AgentStreamRules::toQString(element.get_string()).trimmed()), std::nullopt });
    }
    return deduplicated(std::move(models));
}

// The value of the first of `keys` the object has, empty when it has none.
QString firstOf(const boost::json::object& object, std::initializer_list<std::string_view> keys)
{
    for (const std::string_view key : keys)
        if (const auto* value = object.if_contains(key))
            return AgentStreamRules::toQString(value->get_string());
    return {};
}

std::vector<AgentModel> fromJsonObjects(const boost::json::array& array)
{
    std::vector<AgentModel> models;
    for (const auto& element : array) {
        const auto* object = element.if_object();
        if (!object)
            return {};
        for (const auto& entry : *object)
            if (!entry.value().is_string())
                return {};
    }
    for (const auto& element : array) {
        const auto& object = element.get_object();
        const QString identifier = cleaned(firstOf(object, { "id", "name", "model" }).trimmed());
        const QString displayName
            = withoutCurrentMarker(firstOf(object, { "displayName", "display_name", "label" }).trimmed());
        if (!displayName.isEmpty() && !identifier.isEmpty() && displayName != identifier)
            models.push_back({ displayName, identifier });
        else if (!displayName.isEmpty())
            models.push_back({ displayName, std::nullopt });
        else if (!identifier.isEmpty())
            models.push_back({ identifier, std::nullopt });
    }
    return deduplicated(std::move(models));
}

std::vector<AgentModel> fromLines(const QString& output)
{
    std::vector<AgentModel> models;
    for (const QString& raw : output.split(u'\n')) {
        QString line = cleaned(raw);
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u"//"_s) || isNoiseLine(line))
            continue;
        if (line.startsWith(u"- "_s))
            line = trimmedBy(line.mid(2), isBlankCharacter);
        if (line.startsWith(u"* "_s))
            line = trimmedBy(line.mid(2), isBlankCharacter);
        line = trimmedBy(line, [](QChar c) { return c == u'•' || c == u'\t' || c == u' '; });
        if (line.isEmpty() || isNoiseLine(line))
            continue;
        if (const qsizetype dash = line.indexOf(u" - "_s); dash >= 0) {
            const QString identifier = cleaned(line.left(dash));
            const QString displayName = withoutCurrentMarker(line.mid(dash + 3).trimmed());
            if (!identifier.isEmpty() && !displayName.isEmpty()) {
                models.push_back({ displayName, identifier });
                continue;
            }
        }
        models.push_back({ withoutCurrentMarker(line.trimmed()), std::nullopt });
    }
    return deduplicated(std::move(models));
}

QString joinedNonEmpty(const QStringList& parts, const QString& separator)
{
    QStringList kept;
    for (const QString& part : parts)
        if (!part.isEmpty())
            kept << part;
    return kept.join(separator);
}

std::optional<QString> nonEmpty(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// Hands `value` to `done` on `context`'s thread after the caller has returned.
template <class Value>
void deliverLater(QObject* context, std::function<void(Value)> done, Value value)
{
    QMetaObject::invokeMethod(
        context, [done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); },
        Qt::QueuedConnection);
}

} // namespace

std::vector<AgentModel> AgentModelsDiscovery::parseCursorModelList(const QString& output)
{
    const QString trimmed = output.trimmed();
    if (trimmed.isEmpty())
        return {};
    boost::system::error_code error;
    const QByteArray utf8 = trimmed.toUtf8();
    const boost::json::value json
        = boost::json::parse(std::string_view(utf8.constData(), std::size_t(utf8.size())), error);
    if (!error && json.is_array()) {
        if (auto names = fromJsonStrings(json.get_array()))
            return *names;
        if (auto models = fromJsonObjects(json.get_array()); !models.empty())
            return models;
    }
    return fromLines(output);
}

AgentModelsDiscovery::AgentModelsDiscovery(AgentBackends& backends, Options options)
    : m_backends(&backends)
    , m_options(options)
{
}

void AgentModelsDiscovery::checkClaudeLogin(const ClaudeCodeBackend& claude, std::chrono::milliseconds timeLimit,
                                            QObject* context, std::function<void(std::optional<bool>)> done)
{
    AgentCLIProcess::ask(claude.buildLoginStatusCommand(), {}, timeLimit, context,
                         [done = std::move(done)](Result<AgentCLIOutput, AgentCLIRunError> run) {
                             // It exits 1 when not logged in: the words, not the status, tell.
                             done(run ? ClaudeCodeBackend::loggedIn(run->standardOutput) : std::nullopt);
                         });
}

void AgentModelsDiscovery::discoverClaude(QObject* context, std::function<void(ClaudeDiscovery)> done) const
{
    const auto backend = m_backends->claude();
    const QString path = backend->resolvedExecutablePath();
    // The bare name means nothing was found; it is never looked up in this directory.
    if (!QDir::isAbsolutePath(path) || !isExecutableFile(path)) {
        deliverLater(context, std::move(done),
                     ClaudeDiscovery { {}, u"Claude Code CLI not installed"_s, std::nullopt });
        return;
    }
    // The version and the login, asked at once; whatever the version run exits with, the
    // catalogue stands.
    struct Join {
        std::optional<std::optional<QString>> version;
        std::optional<std::optional<bool>> loggedIn;
        std::function<void(ClaudeDiscovery)> done;

        void completeWhenBoth()
        {
            if (!version || !loggedIn)
                return;
            ClaudeDiscovery outcome { ClaudeModelCatalog::models(), std::nullopt, *version };
            if (*loggedIn == false)
                outcome.error = u"Claude Code CLI not logged in (run claude auth login on the computer)"_s;
            done(std::move(outcome));
        }
    };
    auto join = std::make_shared<Join>();
    join->done = std::move(done);
    AgentCLIProcess::run(backend->buildVersionCommand(), m_backends->host().environment, m_options.versionTimeLimit,
                         context, [join](Result<AgentCLIOutput, AgentCLIRunError> run) {
                             join->version = run ? nonEmpty(run->standardOutput.trimmed()) : std::nullopt;
                             join->completeWhenBoth();
                         });
    checkClaudeLogin(*backend, m_options.loginStatusTimeLimit, context, [join](std::optional<bool> loggedIn) {
        join->loggedIn = loggedIn;
        join->completeWhenBoth();
    });
}

void AgentModelsDiscovery::discoverCursor(QObject* context, std::function<void(CursorDiscovery)> done) const
{
    const auto backend = m_backends->cursor();
    const QString path = backend->resolvedExecutablePath();
    if (!backend->setupStatus().executableFound) {
        deliverLater(context, std::move(done),
                     CursorDiscovery { {}, u"Cursor Agent CLI not installed"_s, std::nullopt, path });
        return;
    }
    const QProcessEnvironment hostEnvironment = m_backends->host().environment;
    const auto listModels = [backend, hostEnvironment, limit = m_options.listTimeLimit, path, context,
                             done = std::move(done)](std::optional<QString> version) mutable {
        AgentCLIProcess::run(
            backend->buildListModelsCommand(), hostEnvironment, limit, context,
            [version, path, done = std::move(done)](Result<AgentCLIOutput, AgentCLIRunError> run) {
                CursorDiscovery outcome { {}, std::nullopt, version, path };
                if (!run) {
                    outcome.error = run.error().kind == AgentCLIRunError::Kind::timeout
                        ? u"Timed out listing Cursor models (check network and CURSOR_API_KEY)"_s
                        : run.error().message;
                } else if (run->exitStatus != 0) {
                    const QString text
                        = joinedNonEmpty({ run->standardError.trimmed(), run->standardOutput.trimmed() }, u" "_s);
                    outcome.error = text.isEmpty()
                        ? u"cursor-agent --list-models exited with code "_s + QString::number(run->exitStatus)
                        : text;
                } else {
                    outcome.models = parseCursorModelList(run->standardOutput);
                    if (outcome.models.empty()) {
                        const QString shown = AgentStreamRules::truncated(run->standardOutput.trimmed(), 200,
                                                                          AgentStreamRules::Mark::none);
                        outcome.error = shown.isEmpty() ? u"No models parsed from cursor-agent output"_s
                                                        : u"No models parsed from cursor-agent output: "_s + shown;
                        qCInfo(lcAgent) << "cursor-agent --list-models printed no model names";
                    }
                }
                done(std::move(outcome));
            });
    };
    AgentCLIProcess::run(backend->buildVersionCommand(), hostEnvironment, m_options.versionTimeLimit, context,
                         [listModels = std::move(listModels)](Result<AgentCLIOutput, AgentCLIRunError> run) mutable {
                             listModels(run ? nonEmpty(run->standardOutput.trimmed()) : std::nullopt);
                         });
}

void AgentModelsDiscovery::fetchModels(QObject* context, std::function<void(AgentModelsResponse)> done) const
{
    struct Join {
        std::optional<CursorDiscovery> cursor;
        std::optional<ClaudeDiscovery> claude;
        std::function<void(AgentModelsResponse)> done;

        void completeWhenBoth()
        {
            if (!cursor || !claude)
                return;
            AgentModelsResponse response;
            response.cursorModels = cursor->models.empty() ? AgentModelPresets::cursor() : cursor->models;
            response.claudeModels = claude->models.empty() ? AgentModelPresets::claude() : claude->models;
            response.cursorError = cursor->error;
            response.claudeError = claude->error;
            response.cursorCLIVersion = cursor->version;
            response.claudeCLIVersion = claude->version;
            response.cursorAgentPath = cursor->path;
            done(std::move(response));
        }
    };
    auto join = std::make_shared<Join>();
    join->done = std::move(done);
    // A program named "agent" that has not said what it is yet is asked first.
    m_backends->whenSettled(context, [discovery = *this, context, join] {
        discovery.discoverCursor(context, [join](CursorDiscovery outcome) {
            join->cursor = std::move(outcome);
            join->completeWhenBoth();
        });
        discovery.discoverClaude(context, [join](ClaudeDiscovery outcome) {
            join->claude = std::move(outcome);
            join->completeWhenBoth();
        });
    });
}

} // namespace tovan
