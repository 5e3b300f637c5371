/*
 * Keeps one backend per agent program and replaces them as more is learnt about the host. A look
 * goes through askLoginShell, when that is due, then recognise, then settle; steps that run a
 * child go on from its callback, and m_looking holds off a second look until settle clears it.
 * What is learnt goes into m_host or m_identities first, and rebuild then makes both backends from
 * them.
 */
#include "AgentBackends.h"

#include "AgentCLIProcess.h"
#include "AgentLogging.h"
#include "AgentLoginShell.h"

#include <QUuid>

#include <map>

using namespace Qt::StringLiterals;

namespace tovan {

// The backends are built from m_host and m_identities, so those two must stay declared before
// them: members are initialised in order of declaration.
AgentBackends::AgentBackends(AgentHostEnvironment host, Options options, QObject* parent)
    : QObject(parent)
    , m_host(std::move(host))
    , m_options(options)
    , m_identities(std::make_shared<const CursorProgramIdentities>())
    , m_claude(std::make_shared<ClaudeCodeBackend>(m_host))
    , m_cursor(std::make_shared<CursorCLIBackend>(m_host, m_identities))
{
}

std::shared_ptr<const AgentBackend> AgentBackends::backend(AgentBackendType program) const
{
    switch (program) {
    case AgentBackendType::claude:
        return m_claude;
    case AgentBackendType::cursor:
        return m_cursor;
    }
    return nullptr;
}

void AgentBackends::refresh()
{
    // Set even while a look is running: look then returns at once, and settle starts another that
    // asks the shell.
    m_askLoginShell = true;
    look();
}

void AgentBackends::whenSettled(QObject* context, std::function<void()> done)
{
    // Queued before look, because a look with nothing to ask settles within this call and would
    // miss a later entry.
    m_waiting.emplace_back(context, std::move(done));
    look();
}

// A refresh during a look is taken up once that look has settled.
void AgentBackends::look()
{
    if (m_looking)
        return;
    m_looking = true;
    const bool ask = std::exchange(m_askLoginShell, false);
    if (ask && !m_host.loginShell.isEmpty())
        askLoginShell(true);
    else
        recognise();
}

void AgentBackends::askLoginShell(bool interactive)
{
    // Marker and environment are captured below, so the answer is parsed with the same values the
    // command was built from.
    const QByteArray marker = "tovan-environment-" + QUuid::createUuid().toByteArray(QUuid::Id128);
    const QProcessEnvironment hostEnvironment = m_host.environment;
    AgentCLIProcess::ask(
        AgentLoginShell::environmentCommand(m_host.loginShell, interactive, marker, hostEnvironment), hostEnvironment,
        m_options.loginShellTimeLimit, this,
        [this, marker, interactive, hostEnvironment](Result<AgentCLIOutput, AgentCLIRunError> run) {
            std::optional<QProcessEnvironment> answer;
            if (run)
                answer = AgentLoginShell::parseEnvironment(run->standardOutputBytes, marker, hostEnvironment);
            // Some rc files end an interactive shell early (exec tmux); a plain login shell
            // still reads the profile.
            if (!answer && run && interactive) {
                // Happens once at most, since the second asking passes false. A run that failed or
                // timed out is not tried again.
                askLoginShell(false);
                return;
            }
            if (answer) {
                if (m_loginShellAnswered != true)
                    qCInfo(lcAgent) << "The login shell" << m_host.loginShell << "gave the environment of agent runs";
                m_host.loginEnvironment = std::move(answer);
                // Must come before recognise, which searches through m_cursor and would otherwise
                // use the old environment.
                rebuild();
            } else if (m_loginShellAnswered != false) {
                // An earlier answer, if any, stands.
                const QString why = !run ? (run.error().kind == AgentCLIRunError::Kind::timeout ? u"no answer in time"_s
                                                                                                : run.error().message)
                                         : u"exit status %1"_s.arg(run->exitStatus);
                qCWarning(lcAgent,
                          "The login shell %s did not tell its environment (%s); agent programs are looked "
                          "for with the host's own",
                          qUtf8Printable(m_host.loginShell), qUtf8Printable(why));
            }
            // Still true after the move above: a moved-from optional keeps its engaged state, only
            // its value is gone.
            m_loginShellAnswered = answer.has_value();
            recognise();
        });
}

void AgentBackends::recognise()
{
    const QStringList programs = m_cursor->unrecognisedPrograms();
    if (programs.isEmpty()) {
        settle();
        return;
    }
    struct Answers {
        int pending = 0;
        // By identity key: the program, and whether it said it is cursor's.
        std::map<QString, std::pair<QString, bool>> cursors;
    };
    auto answers = std::make_shared<Answers>();
    for (const QString& path : programs) {
        const QString key = CursorCLIBackend::identityKey(path);
        // Starts as false, so a program that fails, times out or says something else is recorded
        // as not cursor's.
        answers->cursors.emplace(key, std::pair { path, false });
        // Both questions at once: an unrelated program that hangs costs one deadline.
        for (const AgentCommand& question : m_cursor->buildIdentityCommands(path)) {
            ++answers->pending;
            AgentCLIProcess::ask(
                question, m_host.environment, m_options.identityTimeLimit, this,
                [this, answers, key](Result<AgentCLIOutput, AgentCLIRunError> run) {
                    // One matching answer to either question is enough, and no later answer takes
                    // it back.
                    if (run && CursorCLIBackend::saysItIsCursors(run->standardOutput + u'\n' + run->standardError))
                        answers->cursors[key].second = true;
                    if (--answers->pending > 0)
                        return;
                    // A copy, because the current backends share the old map; identities learnt in
                    // earlier looks are carried over.
                    auto identities = std::make_shared<CursorProgramIdentities>(*m_identities);
                    for (const auto& [identity, answer] : answers->cursors) {
                        identities->insert_or_assign(identity, answer.second);
                        qCInfo(lcAgent, "%s is %s", qUtf8Printable(answer.first),
                               answer.second ? "cursor's agent program" : "no program of cursor's; it is not run");
                    }
                    m_identities = std::move(identities);
                    rebuild();
                    settle();
                });
        }
    }
}

void AgentBackends::settle()
{
    m_looking = false;
    // The list is emptied before anything is posted, and the calls are queued, so none runs inside
    // whenSettled even when nothing had to be asked.
    for (auto& [context, done] : std::exchange(m_waiting, {}))
        if (context)
            QMetaObject::invokeMethod(context, std::move(done), Qt::QueuedConnection);
    if (m_askLoginShell)
        look();
}

void AgentBackends::rebuild()
{
    m_claude = std::make_shared<ClaudeCodeBackend>(m_host);
    m_cursor = std::make_shared<CursorCLIBackend>(m_host, m_identities);
    Q_EMIT changed();
}

} // namespace tovan
