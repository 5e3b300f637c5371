#include "CursorCLIBackend.h"

#include "AgentStreamRules.h"
#include "CursorStreamReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "shared/ChildSignals.h"
#include "shared/HomePath.h"

#include <QDateTime>
#include <QProcess>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tovan {

namespace {

const QString kBareName = u"cursor-agent"_s;
const QString kApiKeyVariable = u"CURSOR_API_KEY"_s;

// The target of a symbolic link, one level deep; the path itself when it is no link.
QString linkTargetOneLevel(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t length = ::readlink(encoded.constData(), target.data(), static_cast<std::size_t>(target.size()));
    if (length < 0 || length >= target.size())
        return path;
    target.truncate(length);
    return QFile::decodeName(target);
}

std::optional<QString> readKeyFile(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray contents = file.readAll();
    if (!contents.isValidUtf8())
        return std::nullopt;
    const QString key = QString::fromUtf8(contents).trimmed();
    if (key.isEmpty())
        return std::nullopt;
    return key;
}

bool namedAgent(const QString& path)
{
    return QFileInfo(path).fileName() == u"agent"_s;
}

// What the program says of itself, asked for its version, then for its help.
bool saysItIsCursors(const QString& path)
{
    for (const char* option : { "--version", "--help" }) {
        QProcess process;
        process.setProgram(path);
        process.setArguments({ QString::fromLatin1(option) });
        process.setStandardInputFile(QProcess::nullDevice());
        process.setChildProcessModifier([] { resetSignalsForExec(); });
        process.start();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(1000);
            continue;
        }
        const QByteArray said = process.readAllStandardOutput() + process.readAllStandardError();
        if (said.toLower().contains("cursor"))
            return true;
    }
    return false;
}

} // namespace

CursorCLIBackend::CursorCLIBackend(AgentHostEnvironment host)
    : m_host(std::move(host))
    , m_identities(std::make_shared<IdentityCache>())
{
}

bool CursorCLIBackend::isCursorsProgram(const QString& path) const
{
    if (!namedAgent(path))
        return true;
    // The installer links "agent" into cursor-agent's own folder: no need to ask.
    const QFileInfo target(QFileInfo(path).canonicalFilePath());
    if (target.filePath().contains(u"cursor"_s, Qt::CaseInsensitive))
        return true;
    // Another program may be called "agent" too. Asking it starts it, so the answer is
    // kept for as long as the file stays the same.
    const QString key = target.filePath() + u'|' + QString::number(target.size()) + u'|'
        + QString::number(target.lastModified().toMSecsSinceEpoch());
    {
        const std::lock_guard lock(m_identities->mutex);
        if (const auto found = m_identities->answers.find(key); found != m_identities->answers.end())
            return found->second;
    }
    const bool cursors = saysItIsCursors(path);
    const std::lock_guard lock(m_identities->mutex);
    m_identities->answers[key] = cursors;
    return cursors;
}

std::optional<CursorInstallation> CursorCLIBackend::probeInstallation() const
{
    const QStringList candidates {
        m_host.homePath(u".local/bin/cursor-agent"_s),
        m_host.homePath(u".local/bin/agent"_s),
        m_host.systemPath(u"/usr/local/bin/cursor-agent"_s),
        m_host.systemPath(u"/usr/local/bin/agent"_s),
        m_host.homePath(u".cursor/bin/cursor-agent"_s),
        m_host.homePath(u".cursor/bin/agent"_s),
        // Linux: a distribution package.
        m_host.systemPath(u"/usr/bin/cursor-agent"_s),
    };
    for (const QString& candidate : candidates) {
        // A node runtime with index.js beside the target is cursor-agent's own layout.
        if (!isExecutableFile(candidate))
            continue;
        const QString target = linkTargetOneLevel(candidate);
        const QString absoluteTarget
            = QDir::isAbsolutePath(target) ? target : QFileInfo(candidate).path() + u'/' + target;
        const QString directory = QFileInfo(QDir::cleanPath(absoluteTarget)).path();
        const QString node = directory + u"/node"_s;
        const QString indexJs = directory + u"/index.js"_s;
        if (isExecutableFile(node) && QFileInfo(indexJs).isFile())
            return CursorInstallation { node, indexJs };
    }
    return std::nullopt;
}

QString CursorCLIBackend::resolvedExecutablePath(const std::optional<CursorInstallation>& installation) const
{
    if (installation)
        return installation->nodePath;
    const QStringList candidates {
        m_host.systemPath(u"/usr/local/bin/cursor-agent"_s), m_host.systemPath(u"/usr/local/bin/agent"_s),
        m_host.homePath(u".local/bin/cursor-agent"_s),       m_host.homePath(u".local/bin/agent"_s),
        m_host.homePath(u".cursor/bin/cursor-agent"_s),      m_host.homePath(u".cursor/bin/agent"_s),
        m_host.systemPath(u"/usr/bin/cursor-agent"_s),
    };
    for (const QString& path : candidates)
        if (isExecutableFile(path) && isCursorsProgram(path))
            return path;
    return kBareName;
}

QString CursorCLIBackend::resolvedExecutablePath() const
{
    return resolvedExecutablePath(probeInstallation());
}

std::optional<QString> CursorCLIBackend::apiKey() const
{
    if (const QString key = m_host.environment.value(kApiKeyVariable); !key.isEmpty())
        return key;
    if (auto key = readKeyFile(m_host.homePath(u".cursor/tovan-api-key"_s)))
        return key;
    return readKeyFile(m_host.homePath(u".config/tovan/cursor-api-key"_s));
}

AgentBackendSetupStatus CursorCLIBackend::setupStatus() const
{
    const QString path = resolvedExecutablePath();
    return { path != kBareName && isExecutableFile(path), apiKey().has_value() };
}

AgentCommand CursorCLIBackend::commandShape() const
{
    const auto installation = probeInstallation();
    AgentCommand command;
    command.executablePath = resolvedExecutablePath(installation);
    const bool bundledNode = command.executablePath.endsWith(u"/node"_s);
    if (installation && bundledNode)
        command.arguments << u"--use-bundled-ca"_s << installation->indexJsPath;

    QProcessEnvironment environment = m_host.environment;
    // An empty CURSOR_API_KEY is no key: the key file takes its place, as the setup status says.
    if (environment.value(kApiKeyVariable).isEmpty())
        if (const auto key = apiKey())
            environment.insert(kApiKeyVariable, *key);
    if (bundledNode)
        environment.insert(u"CURSOR_INVOKED_AS"_s, u"cursor-agent"_s);
    command.environment = environment;
    return command;
}

AgentCommand CursorCLIBackend::buildVersionCommand() const
{
    AgentCommand command = commandShape();
    command.arguments << u"-v"_s;
    return command;
}

AgentCommand CursorCLIBackend::buildUpdateCommand() const
{
    AgentCommand command = commandShape();
    command.arguments << u"update"_s;
    return command;
}

AgentCommand CursorCLIBackend::buildListModelsCommand() const
{
    AgentCommand command = commandShape();
    command.arguments << u"--list-models"_s;
    return command;
}

AgentCommand CursorCLIBackend::buildCommand(const QString& prompt, const std::optional<QString>& workingDirectory,
                                            AgentExecutionMode mode, const std::optional<QString>& continueSessionId,
                                            const std::optional<AgentModel>& model) const
{
    AgentCommand command = commandShape();
    QStringList& arguments = command.arguments;
    arguments << u"-p"_s << u"--output-format"_s << u"stream-json"_s << u"--stream-partial-output"_s
              << u"--approve-mcps"_s;
    switch (mode) {
    case AgentExecutionMode::agent:
        arguments << u"--force"_s;
        break;
    case AgentExecutionMode::plan:
        arguments << u"--mode"_s << u"plan"_s << u"--trust"_s;
        break;
    case AgentExecutionMode::ask:
        arguments << u"--mode"_s << u"ask"_s << u"--trust"_s;
        break;
    }
    if (model) {
        const QString value = model->cliModelId.value_or(model->name).trimmed();
        if (!value.isEmpty())
            arguments << u"--model"_s << value;
    }
    if (continueSessionId)
        arguments << u"--resume"_s << *continueSessionId;
    if (workingDirectory && !workingDirectory->isEmpty()) {
        arguments << u"--workspace"_s << expandHome(*workingDirectory, m_host.home());
    }
    // A prompt that begins with "-" would otherwise be read as an option.
    if (prompt.startsWith(u'-'))
        arguments << u"--"_s;
    arguments << prompt;
    return command;
}

std::vector<AgentEventPayload> CursorCLIBackend::parseEvents(QByteArrayView line) const
{
    return CursorStreamReader::parseEvents(line);
}

std::optional<QString> CursorCLIBackend::extractSessionId(QByteArrayView line) const
{
    return AgentStreamRules::extractSessionId(line);
}

} // namespace tovan
