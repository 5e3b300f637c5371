#pragma once

#include "shared/Result.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <stop_token>

namespace tovan {

// One run of a program to its exit, the way git is run for a phone: started with
// posix_spawn (the child shares the host's memory until it has exec'd, instead of a
// copy of every page table, which is most of what starting git cost a host with many
// threads), standard input from /dev/null, a session of its own, the default handling of
// every signal, and nothing of the host's open beyond its three standard descriptors.
// Blocks the calling thread until the program has exited; what a helper it leaves
// running keeps open does not hold the run. A stop request kills its process group.
class GitProcess {
public:
    struct Exit {
        // The exit status, or the signal that ended it when `signalled`.
        int code = 0;
        bool signalled = false;
        QByteArray standardOutput;
        QByteArray standardError;
    };

    // Fails when the program cannot start (the reason, such as "No such file or directory"
    // for a missing program or working directory) or when `stop` is requested meanwhile
    // ("The host is shutting down").
    static Result<Exit> run(const QString& program, const QStringList& arguments, const QString& workingDirectory,
                            const QProcessEnvironment& environment, std::stop_token stop);
};

} // namespace tovan
