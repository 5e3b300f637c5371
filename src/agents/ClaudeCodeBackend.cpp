#include "ClaudeCodeBackend.h"

#include "AgentStreamRules.h"
#include "ClaudeStreamReader.h"
#include "shared/HomePath.h"

#include <QDir>
#include <QFile>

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

QString ClaudeCodeBackend::npmPrefixFromConfiguration() const
{
    // npm reads its prefix from the environment first, then from the user's .npmrc.
    for (const auto* name : { "NPM_CONFIG_PREFIX", "npm_config_prefix" })
        if (const QString prefix = m_host.environment.value(QString::fromLatin1(name)).trimmed(); !prefix.isEmpty())
            return prefix;
    QFile npmrc(m_host.homePath(u".npmrc"_s));
    if (npmrc.fileName().isEmpty() || !npmrc.open(QIODevice::ReadOnly))
        return {};
    while (!npmrc.atEnd()) {
        const QString line = QString::fromUtf8(npmrc.readLine()).trimmed();
        const qsizetype equals = line.indexOf(u'=');
        if (equals > 0 && line.left(equals).trimmed() == u"prefix"_s) {
            return expandHome(line.mid(equals + 1).trimmed(), m_host.home());
        }
    }
    return {};
}

QStringList ClaudeCodeBackend::candidatePaths() const
{
    QStringList paths {
        m_host.systemPath(u"/opt/homebrew/bin/claude"_s),
        m_host.systemPath(u"/usr/local/homebrew/bin/claude"_s),
        m_host.systemPath(u"/usr/local/bin/claude"_s),
        m_host.homePath(u".claude/bin/claude"_s),
        // The program's own installer ("claude migrate-installer") and its native one.
        m_host.homePath(u".claude/local/claude"_s),
        m_host.homePath(u".local/bin/claude"_s),
    };
    // npm's global prefix: as configured, else where Debian's npm puts it (/usr), and the
    // usual per-user prefix.
    if (const QString prefix = npmPrefixFromConfiguration(); !prefix.isEmpty() && QDir::isAbsolutePath(prefix)) {
        const QString program = QDir::cleanPath(prefix) + u"/bin/claude"_s;
        const QString home = m_host.home();
        paths << (!home.isEmpty() && program.startsWith(home + u'/') ? program : m_host.systemPath(program));
    }
    paths << m_host.systemPath(u"/usr/bin/claude"_s) << m_host.homePath(u".npm-global/bin/claude"_s);
    return paths;
}

QString ClaudeCodeBackend::resolvedExecutablePath() const
{
    for (const QString& path : candidatePaths())
        if (isExecutableFile(path))
            return path;
    return kBareName;
}

AgentBackendSetupStatus ClaudeCodeBackend::setupStatus() const
{
    const QString path = resolvedExecutablePath();
    return { path != kBareName && isExecutableFile(path), std::nullopt };
}

AgentCommand ClaudeCodeBackend::buildVersionCommand() const
{
    return { resolvedExecutablePath(), { u"-v"_s }, std::nullopt };
}

AgentCommand ClaudeCodeBackend::buildUpdateCommand() const
{
    return { resolvedExecutablePath(), { u"update"_s }, std::nullopt };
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
    return { resolvedExecutablePath(), arguments, std::nullopt };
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
