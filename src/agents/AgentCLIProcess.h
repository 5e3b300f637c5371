#pragma once

#include "AgentCommand.h"
#include "shared/Result.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

namespace tovan {

// What a program printed, and how it ended (its exit code, or the signal that ended it).
struct AgentCLIOutput {
    QString standardOutput;
    QString standardError;
    int exitStatus = 0;
    // The standard output as it was written, for what need not be UTF-8 (an environment).
    QByteArray standardOutputBytes;
};

struct AgentCLIRunError {
    enum class Kind { launchFailed, timeout };
    Kind kind = Kind::launchFailed;
    // The system's description of a launch failure; empty for a time-out.
    QString message;
};

// Runs an agent program to completion under a time limit: version queries, model lists,
// updates. Nothing blocks: the result arrives on `context`'s thread through `done`, and
// never before run() returns. When `context` is destroyed first, the result is dropped.
//
// Both pipes are read while the child runs, so a program that prints more than a pipe
// holds never stalls. Standard input is the null device. A program that outlives its time
// limit is reported as a time-out and left running; its later output is read and dropped.
namespace AgentCLIProcess {

using Completion = std::function<void(Result<AgentCLIOutput, AgentCLIRunError>)>;

void run(const AgentCommand& command, std::chrono::milliseconds timeLimit, QObject* context, Completion done);

// The same, with the environment a command without one of its own inherits.
void run(const AgentCommand& command, const QProcessEnvironment& hostEnvironment, std::chrono::milliseconds timeLimit,
         QObject* context, Completion done);

// Asks a program something it answers at once (what it is, the user's environment), as
// run() does, except that the child runs in a session of its own, which is ended with
// everything in it at the time limit, and that only the first kAskOutputLimit bytes of
// each stream are kept. So neither a program that hangs nor one that prints without end
// costs more than its time limit.
void ask(const AgentCommand& command, const QProcessEnvironment& hostEnvironment, std::chrono::milliseconds timeLimit,
         QObject* context, Completion done);

inline constexpr qsizetype kAskOutputLimit = 1 << 20;

} // namespace AgentCLIProcess

} // namespace tovan
