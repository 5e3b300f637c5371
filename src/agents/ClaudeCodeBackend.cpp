#include "ClaudeCodeBackend.h"

#include "AgentProgramPlaces.h"
#include "AgentStreamRules.h"
#include "ClaudeStreamReader.h"

#include <QDir>

#include <boost/json/parse.hpp>

#include <map>

using namespace Qt::StringLiterals;

namespace tovan {

namespace {

const QString kBareName = u"claude"_s;

} // namespace

ClaudeCodeBackend::ClaudeCodeBackend(AgentHostEnvironment host)
    : m_host(std::move(host))
{
}

QStringList ClaudeCodeBackend::candidateFolders() const
{
    // Where the user's shell finds it first: the host's own PATH, then the login shell's.
    QStringList folders = m_host.pathFolders();
    folders << m_host.systemPath(u"/opt/homebrew/bin"_s) << m_host.systemPath(u"/usr/local/homebrew/bin"_s)
            << m_host.systemPath(u"/usr/local/bin"_s)
            << m_host.homePath(u".claude/bin"_s)
            // The program's own installer ("claude migrate-installer") and its native one.
            << m_host.homePath(u".claude/local"_s) << m_host.homePath(u".local/bin"_s);
    // npm's global prefix: as configured, else where Debian's npm puts it (/usr), and the
    // usual per-user prefix.
    if (const QString prefix = AgentProgramPlaces::npmPrefix(m_host);
        !prefix.isEmpty() && QDir::isAbsolutePath(prefix)) {
        const QString bin = QDir::cleanPath(prefix) + u"/bin"_s;
        const QString home = m_host.home();
        folders << (!home.isEmpty() && bin.startsWith(home + u'/') ? bin : m_host.systemPath(bin));
    }
    folders << m_host.systemPath(u"/usr/bin"_s) << m_host.homePath(u".npm-global/bin"_s);
    // Node's version and package managers, which a shell finds only once its rc file ran.
    folders << AgentProgramPlaces::nodeManagerFolders(m_host);
    folders.removeAll(QString());
    folders.removeDuplicates();
    return folders;
}

QString ClaudeCodeBackend::resolvedExecutablePath() const
{
    for (const QString& folder : candidateFolders())
        if (const QString path = folder + u'/' + kBareName; isExecutableFile(path))
            return path;
    return kBareName;
}

QStringList ClaudeCodeBackend::placesLooked() const
{
    QStringList places;
    for (const QString& folder : candidateFolders())
        if (const QString shown = m_host.shownPath(folder); !places.contains(shown))
            places << shown;
    return places;
}

AgentBackendSetupStatus ClaudeCodeBackend::setupStatus() const
{
    const QString path = resolvedExecutablePath();
    return { path != kBareName && isExecutableFile(path), std::nullopt };
}

AgentCommand ClaudeCodeBackend::command(const QString& executable, QStringList arguments) const
{
    return { executable, std::move(arguments), m_host.environmentFor(executable) };
}

AgentCommand ClaudeCodeBackend::buildVersionCommand() const
{
    return command(resolvedExecutablePath(), { u"-v"_s });
}

AgentCommand ClaudeCodeBackend::buildUpdateCommand() const
{
    return command(resolvedExecutablePath(), { u"update"_s });
}

AgentCommand ClaudeCodeBackend::buildLoginStatusCommand() const
{
    return command(resolvedExecutablePath(), { u"auth"_s, u"status"_s, u"--json"_s });
}

std::optional<bool> ClaudeCodeBackend::loggedIn(const QString& loginStatusOutput)
{
    const QByteArray utf8 = loginStatusOutput.trimmed().toUtf8();
    boost::system::error_code error;
    const boost::json::value json
        = boost::json::parse(std::string_view(utf8.constData(), std::size_t(utf8.size())), error);
    if (!error && json.is_object())
        if (const auto* value = json.get_object().if_contains("loggedIn"); value && value->is_bool())
            return value->get_bool();
    // The plain-text form: "Not logged in. Run claude auth login to authenticate."
    if (loginStatusOutput.contains(u"not logged in"_s, Qt::CaseInsensitive))
        return false;
    return std::nullopt;
}

QString ClaudeCodeBackend::modelArgument(const QString& trimmedName)
{
    static const std::map<QString, QString> aliases {
        { u"default"_s, u"default"_s },
        { u"opus"_s, u"opus"_s },
        { u"opus 4.6"_s, u"opus"_s },
        { u"opus 4"_s, u"opus"_s },
        { u"claude opus 4.6"_s, u"opus"_s },
        { u"claude 4.6 opus"_s, u"opus"_s },
        { u"sonnet"_s, u"sonnet"_s },
        { u"sonnet 4.6"_s, u"sonnet"_s },
        { u"sonnet 4"_s, u"sonnet"_s },
        { u"claude sonnet 4.6"_s, u"sonnet"_s },
        { u"claude 4.6 sonnet"_s, u"sonnet"_s },
        { u"haiku"_s, u"haiku"_s },
        { u"opus plan"_s, u"opusplan"_s },
        { u"opusplan"_s, u"opusplan"_s },
        { u"sonnet (1m context)"_s, u"sonnet[1m]"_s },
        { u"sonnet[1m]"_s, u"sonnet[1m]"_s },
        { u"opus (1m context)"_s, u"opus[1m]"_s },
        { u"opus[1m]"_s, u"opus[1m]"_s },
    };
    const auto found = aliases.find(trimmedName.toLower());
    return found == aliases.end() ? trimmedName : found->second;
}

AgentCommand ClaudeCodeBackend::buildCommand(const QString& prompt, const std::optional<QString>&,
                                             AgentExecutionMode mode, const std::optional<QString>& continueSessionId,
                                             const std::optional<AgentModel>& model) const
{
    // The working directory is not an argument: the launcher makes it the child's own.
    // The answer as it is written, not only once each block is complete.
    QStringList arguments { u"-p"_s, u"--output-format"_s, u"stream-json"_s, u"--verbose"_s,
                            u"--include-partial-messages"_s };
    switch (mode) {
    case AgentExecutionMode::agent:
        arguments << u"--allowedTools"_s << u"Bash,Read,Write,Edit,MultiEdit,Glob,Grep,LS,TodoRead,TodoWrite"_s;
        break;
    case AgentExecutionMode::plan:
        arguments << u"--allowedTools"_s << u"Read,Glob,Grep,LS,TodoRead,TodoWrite"_s;
        break;
    case AgentExecutionMode::ask:
        break;
    }
    if (model) {
        // Only the name: this program's model names are its own aliases.
        if (const QString name = model->name.trimmed(); !name.isEmpty())
            arguments << u"--model"_s << modelArgument(name);
    }
    if (continueSessionId)
        arguments << u"--resume"_s << *continueSessionId;
    // "--allowedTools" takes any number of values: without the end of the options the
    // prompt would become one more tool name (and one beginning with "-" an option).
    arguments << u"--"_s << prompt;
    return command(resolvedExecutablePath(), arguments);
}

std::vector<AgentEventPayload> ClaudeCodeBackend::parseEvents(QByteArrayView line) const
{
    return ClaudeStreamReader::parseEvents(line);
}

std::unique_ptr<AgentStreamReader> ClaudeCodeBackend::newStreamReader() const
{
    return std::make_unique<ClaudeRunReader>();
}

std::optional<QString> ClaudeCodeBackend::extractSessionId(QByteArrayView line) const
{
    return AgentStreamRules::extractSessionId(line);
}

} // namespace tovan
