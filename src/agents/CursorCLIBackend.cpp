/*
 * Finds the cursor-agent program on the host and builds the commands that run it, ask its version,
 * update it or list its models. The search first tries for a bundled node with its index.js, then
 * for a plain program known to be cursor's, and falls back to the bare name. commandShape turns
 * the outcome into executable, leading arguments and environment, and the build methods append
 * their own arguments to that. Nothing found is kept between calls, so each search reads the disk
 * anew. Output lines are handed to CursorStreamReader and AgentStreamRules.
 */
#include "CursorCLIBackend.h"

#include "AgentStreamRules.h"
#include "CursorStreamReader.h"

#include "shared/HomePath.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tovan {

namespace {

// Doubles as the "nothing found" result of resolvedExecutablePath, which setupStatus compares
// against, so a program that was found must come back with its folder.
const QString kBareName = u"cursor-agent"_s;
const QString kApiKeyVariable = u"CURSOR_API_KEY"_s;

// The target of a symbolic link, one level deep; the path itself when it is no link.
QString linkTargetOneLevel(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t length = ::readlink(encoded.constData(), target.data(), static_cast<std::size_t>(target.size()));
    // readlink cuts a long target without reporting an error, so a length that fills all 4096
    // bytes may be a cut path and is treated like a failure.
    if (length < 0 || length >= target.size())
        return path;
    target.truncate(length);
    return QFile::decodeName(target);
}

// A missing, unreadable, non-UTF-8 or blank file gives nothing, so apiKey can move on to its next
// source. Trimming drops a final newline: "abc\n" gives "abc".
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

} // namespace

// A null `identities` becomes an empty map, so isCursorsProgram can search it without a null
// check.
CursorCLIBackend::CursorCLIBackend(AgentHostEnvironment host, std::shared_ptr<const CursorProgramIdentities> identities)
    : m_host(std::move(host))
    , m_identities(identities ? std::move(identities) : std::make_shared<const CursorProgramIdentities>())
{
}

// Links are resolved first, so two links to one file share an answer. A 5120-byte /opt/x/agent
// last changed at 1700000000000 ms gives "/opt/x/agent|5120|1700000000000". Whoever fills the
// identities must use this same key, or the lookup in isCursorsProgram misses.
QString CursorCLIBackend::identityKey(const QString& path)
{
    const QFileInfo target(QFileInfo(path).canonicalFilePath());
    return target.filePath() + u'|' + QString::number(target.size()) + u'|'
        + QString::number(target.lastModified().toMSecsSinceEpoch());
}

bool CursorCLIBackend::saysItIsCursors(const QString& answer)
{
    return answer.contains(u"cursor"_s, Qt::CaseInsensitive);
}

std::vector<AgentCommand> CursorCLIBackend::buildIdentityCommands(const QString& path) const
{
    const QProcessEnvironment environment = m_host.environmentFor(path);
    return { { path, { u"--version"_s }, environment }, { path, { u"--help"_s }, environment } };
}

std::optional<bool> CursorCLIBackend::isCursorsProgram(const QString& path) const
{
    if (!namedAgent(path))
        return true;
    // The installer links "agent" into cursor-agent's own folder: no need to ask.
    if (QFileInfo(path).canonicalFilePath().contains(u"cursor"_s, Qt::CaseInsensitive))
        return true;
    // The key is computed from the file as it is now, so an answer stored for another size or time
    // is not found and the program counts as not asked.
    if (const auto found = m_identities->find(identityKey(path)); found != m_identities->end())
        return found->second;
    return std::nullopt;
}

// The node and index.js pair decides here, even for a file named "agent", so no identity is looked
// up. A candidate without the pair is passed over and the search goes on.
std::optional<CursorInstallation> CursorCLIBackend::probeInstallation() const
{
    QStringList candidates;
    for (const QString& folder : m_host.pathFolders())
        candidates << folder + u"/cursor-agent"_s << folder + u"/agent"_s;
    candidates << m_host.homePath(u".local/bin/cursor-agent"_s) << m_host.homePath(u".local/bin/agent"_s)
               << m_host.systemPath(u"/usr/local/bin/cursor-agent"_s) << m_host.systemPath(u"/usr/local/bin/agent"_s)
               << m_host.homePath(u".cursor/bin/cursor-agent"_s)
               << m_host.homePath(u".cursor/bin/agent"_s)
               // Linux: a distribution package.
               << m_host.systemPath(u"/usr/bin/cursor-agent"_s);
    for (const QString& candidate : candidates) {
        // A node runtime with index.js beside the target is cursor-agent's own layout.
        if (!isExecutableFile(candidate))
            continue;
        const QString target = linkTargetOneLevel(candidate);
        // A relative target counts from the link's folder, not from the working directory. With
        // /home/u/.local/bin/agent linked to ../share/c/agent this gives
        // /home/u/.local/bin/../share/c/agent, and cleanPath below leads to the folder
        // /home/u/.local/share/c.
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

QStringList CursorCLIBackend::candidateFolders() const
{
    // Where the user's shell finds it first, then where its installers put it.
    QStringList folders = m_host.pathFolders();
    folders << m_host.systemPath(u"/usr/local/bin"_s) << m_host.homePath(u".local/bin"_s)
            << m_host.homePath(u".cursor/bin"_s);
    // An empty folder would become "/cursor-agent" in candidatePaths, a path at the root of the
    // file system.
    folders.removeAll(QString());
    return folders;
}

// Within a folder "cursor-agent" comes before "agent". removeDuplicates keeps the first of equal
// paths, so a folder listed twice holds its earliest place. /usr/bin adds "cursor-agent" alone at
// the end; its "agent" is tried when the user's PATH names that folder.
QStringList CursorCLIBackend::candidatePaths() const
{
    QStringList paths;
    for (const QString& folder : candidateFolders())
        paths << folder + u"/cursor-agent"_s << folder + u"/agent"_s;
    paths << m_host.systemPath(u"/usr/bin/cursor-agent"_s);
    paths.removeDuplicates();
    return paths;
}

QStringList CursorCLIBackend::placesLooked() const
{
    QStringList folders = candidateFolders();
    folders << m_host.systemPath(u"/usr/bin"_s);
    QStringList places;
    for (const QString& folder : folders)
        if (const QString shown = m_host.shownPath(folder); !places.contains(shown))
            places << shown;
    return places;
}

QString CursorCLIBackend::resolvedExecutablePath(const std::optional<CursorInstallation>& installation) const
{
    if (installation)
        return installation->nodePath;
    // Comparing with true passes over both a program known not to be cursor's and one not asked
    // yet. Testing the optional alone would accept the first of these.
    for (const QString& path : candidatePaths())
        if (isExecutableFile(path) && isCursorsProgram(path) == true)
            return path;
    return kBareName;
}

QString CursorCLIBackend::resolvedExecutablePath() const
{
    return resolvedExecutablePath(probeInstallation());
}

QStringList CursorCLIBackend::unrecognisedPrograms() const
{
    if (probeInstallation())
        return {};
    QStringList programs;
    // Up to the first program known to be cursor's: the search stops there.
    for (const QString& path : candidatePaths()) {
        if (!isExecutableFile(path))
            continue;
        // True ends the search, false is skipped and no answer is listed. With an unasked
        // /a/agent, then /b/cursor-agent, then an unasked /c/agent, just /a/agent is returned: an
        // answer about the last could not change which program is chosen.
        const auto cursors = isCursorsProgram(path);
        if (cursors == true)
            break;
        if (!cursors)
            programs << path;
    }
    return programs;
}

std::optional<QString> CursorCLIBackend::apiKey() const
{
    if (const QString key = m_host.userEnvironment().value(kApiKeyVariable); !key.isEmpty())
        return key;
    if (auto key = readKeyFile(m_host.homePath(u".cursor/tovan-api-key"_s)))
        return key;
    return readKeyFile(m_host.homePath(u".config/tovan/cursor-api-key"_s));
}

AgentBackendSetupStatus CursorCLIBackend::setupStatus() const
{
    const QString path = resolvedExecutablePath();
    // The bare name means the search found nothing, so it counts as not installed before any file
    // of that name is looked for.
    return { path != kBareName && isExecutableFile(path), apiKey().has_value() };
}

AgentCommand CursorCLIBackend::commandShape() const
{
    const auto installation = probeInstallation();
    AgentCommand command;
    command.executablePath = resolvedExecutablePath(installation);
    // The plain candidates end in "cursor-agent" or "agent", so a path ending in "/node" can come
    // only from the probe.
    const bool bundledNode = command.executablePath.endsWith(u"/node"_s);
    // Node takes options before the script as its own, so this one must precede index.js. What the
    // build methods append later goes to the script.
    if (installation && bundledNode)
        command.arguments << u"--use-bundled-ca"_s << installation->indexJsPath;

    // The bundled node is no program of the user's PATH: its folder is left off it.
    QProcessEnvironment environment
        = bundledNode ? m_host.userEnvironment() : m_host.environmentFor(command.executablePath);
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
        // The name stands in just when there is no cliModelId at all. A value that is blank after
        // trimming adds no option, which leaves the model to the program.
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
    // The prompt must stay last, because nothing after "--" is read as an option. The prompt "-5
    // plus 3?" makes the arguments end in "--", "-5 plus 3?".
    arguments << prompt;
    return command;
}

// Reads the line on its own and keeps nothing of it; the session id and outcome of a run are
// gathered by the reader from newStreamReader.
std::vector<AgentEventPayload> CursorCLIBackend::parseEvents(QByteArrayView line) const
{
    return CursorStreamReader::parseEvents(line);
}

std::optional<QString> CursorCLIBackend::extractSessionId(QByteArrayView line) const
{
    return AgentStreamRules::extractSessionId(line);
}

// Each run needs its own reader, since it gathers state over the lines and a shared one would mix
// the session ids and outcomes of two runs.
std::unique_ptr<AgentStreamReader> CursorCLIBackend::newStreamReader() const
{
    return std::make_unique<CursorRunReader>();
}

} // namespace tovan
