/*
 * Keeps the set-up state of the two agent programs current and runs their updates, emitting a
 * signal only when a stored value differs from the new one. Each look at the programs goes through
 * readSetup, which takes what the backends know at that moment; refreshAgentSetup adds a second
 * read and a login check once the backends have settled. The login answer arrives later and is
 * merged into the stored claude state, so readSetup carries it over. An update raises its
 * in-progress flag first, and each way out lowers it again; success also passes through
 * refreshAgentSetup and a fetch of model lists.
 */
#include "HealthState.h"

#include "AgentBackends.h"
#include "AgentCLIProcess.h"
#include "AgentLogging.h"

#include <QDir>

using namespace Qt::StringLiterals;

namespace tovan {

namespace {

// The claude program found where it is looked for, and executable.
bool claudeInstalled(const ClaudeCodeBackend& backend)
{
    // A path that is not absolute counts as not found, since a file check on it would depend on
    // the working directory.
    const QString path = backend.resolvedExecutablePath();
    return QDir::isAbsolutePath(path) && isExecutableFile(path);
}

} // namespace

HealthState::HealthState(AgentBackends& backends, Options options, QObject* parent)
    : QObject(parent)
    , m_backends(backends)
    , m_options(options)
{
    // Connected before the first refresh, so a change reported during it is not missed. The signal
    // leads to readSetup alone, which starts no login check.
    connect(&m_backends, &AgentBackends::changed, this, &HealthState::readSetup);
    refreshAgentSetup();
}

void HealthState::setAgentSessionCount(int count)
{
    if (m_agentSessionCount == count)
        return;
    m_agentSessionCount = count;
    Q_EMIT agentSessionCountChanged(count);
}

void HealthState::setTerminalSessionCount(int count)
{
    if (m_terminalSessionCount == count)
        return;
    m_terminalSessionCount = count;
    Q_EMIT terminalSessionCountChanged(count);
}

void HealthState::refreshAgentSetup()
{
    readSetup();
    m_backends.refresh();
    // The first read above gives the view something at once; this one picks up what the refresh
    // found. The login check comes after it because its answer is dropped while claude is not
    // marked as found.
    m_backends.whenSettled(this, [this] {
        readSetup();
        checkLogin();
    });
}

void HealthState::readSetup()
{
    const auto cursor = m_backends.cursor();
    const AgentBackendSetupStatus cursorSetup = cursor->setupStatus();
    setSetup(AgentBackendType::cursor, cursorSetup,
             cursorSetup.executableFound ? QStringList() : cursor->placesLooked());

    const auto claude = m_backends.claude();
    const bool found = claudeInstalled(*claude);
    // The last login answer survives a reread: found and logged in stays logged in. Once the
    // program is gone the answer falls back to unknown, and stays so after a reinstall until
    // checkLogin hears back.
    setSetup(AgentBackendType::claude, { found, std::nullopt, found ? m_claude.setup.loggedIn : std::nullopt },
             found ? QStringList() : claude->placesLooked());
}

void HealthState::checkLogin()
{
    // Raised even when claude turns out not to be installed, so an answer still on its way from an
    // earlier check is dropped in that case too.
    const int check = ++m_loginCheck;
    const auto claude = m_backends.claude();
    if (!claudeInstalled(*claude))
        return;
    AgentModelsDiscovery::checkClaudeLogin(*claude, m_options.discovery.loginStatusTimeLimit, this,
                                           [this, check](std::optional<bool> loggedIn) {
                                               if (check != m_loginCheck || !m_claude.setup.executableFound)
                                                   return;
                                               // Starts from the state as it is now, not as it was
                                               // when the check began, so only the login part
                                               // changes.
                                               AgentBackendSetupStatus setup = m_claude.setup;
                                               setup.loggedIn = loggedIn;
                                               // Logged on the change only: unknown or logged in to
                                               // logged out writes a line, a repeated "logged out"
                                               // does not.
                                               if (loggedIn == false && m_claude.setup.loggedIn != false)
                                                   qCInfo(lcAgent) << "The claude program is not logged in";
                                               setSetup(AgentBackendType::claude, setup, m_claude.placesLooked);
                                           });
}

void HealthState::runUpdate(AgentBackendType program, Broadcast broadcastTo)
{
    if (state(program).updateInProgress)
        return;
    // Raised before anything else, so a second call for the same program returns above; the other
    // program has its own flag and may update meanwhile.
    setUpdateInProgress(program, true);
    setUpdateMessage(program, std::nullopt);

    const auto cursor = m_backends.cursor();
    const auto claude = m_backends.claude();
    const bool installed
        = program == AgentBackendType::cursor ? cursor->setupStatus().executableFound : claudeInstalled(*claude);
    if (!installed) {
        setUpdateMessage(program,
                         program == AgentBackendType::cursor ? u"Install Cursor Agent CLI first"_s
                                                             : u"Install Claude Code CLI first"_s);
        setUpdateInProgress(program, false);
        return;
    }
    const AgentCommand command
        = program == AgentBackendType::cursor ? cursor->buildUpdateCommand() : claude->buildUpdateCommand();
    qCInfo(lcAgent) << "Updating" << (program == AgentBackendType::cursor ? "cursor-agent" : "claude");
    AgentCLIProcess::run(
        command, m_backends.host().environment, m_options.updateTimeLimit, this,
        [this, program, broadcastTo = std::move(broadcastTo)](Result<AgentCLIOutput, AgentCLIRunError> run) {
            if (!run) {
                // In the failure branches the message is set before the flag drops, so a listener
                // told that the update ended can already read why.
                setUpdateMessage(program,
                                 run.error().kind == AgentCLIRunError::Kind::timeout ? u"Update timed out"_s
                                                                                     : run.error().message);
                setUpdateInProgress(program, false);
                return;
            }
            // Both streams are joined and trimmed; if both are empty, only the newline is left and
            // trimming makes the text empty. Exit status 3 with no output then reads "Update
            // failed (exit 3)".
            const QString output = (run->standardOutput + u'\n' + run->standardError).trimmed();
            if (run->exitStatus != 0) {
                setUpdateMessage(program,
                                 output.isEmpty() ? u"Update failed (exit "_s + QString::number(run->exitStatus) + u')'
                                                  : output);
                setUpdateInProgress(program, false);
                return;
            }
            setUpdateMessage(program, output.isEmpty() ? u"Update finished"_s : output);
            refreshAgentSetup();
            // Still in progress until the phones have the lists the new version offers.
            AgentModelsDiscovery(m_backends, m_options.discovery)
                .fetchModels(this, [this, program, broadcastTo](const AgentModelsResponse& models) {
                    if (broadcastTo)
                        broadcastTo(models);
                    setUpdateInProgress(program, false);
                });
        });
}

void HealthState::setSetup(AgentBackendType program, const AgentBackendSetupStatus& setup,
                           const QStringList& placesLooked)
{
    ProgramState& current = state(program);
    // The two values are compared and stored together, so a listener gets one signal and reads a
    // matching pair.
    if (current.setup == setup && current.placesLooked == placesLooked)
        return;
    current.setup = setup;
    current.placesLooked = placesLooked;
    Q_EMIT setupChanged(program);
}

void HealthState::setUpdateInProgress(AgentBackendType program, bool inProgress)
{
    ProgramState& current = state(program);
    if (current.updateInProgress == inProgress)
        return;
    current.updateInProgress = inProgress;
    Q_EMIT updateInProgressChanged(program, inProgress);
}

void HealthState::setUpdateMessage(AgentBackendType program, const std::optional<QString>& message)
{
    ProgramState& current = state(program);
    if (current.updateMessage == message)
        return;
    current.updateMessage = message;
    Q_EMIT updateMessageChanged(program);
}

} // namespace tovan
