#pragma once

#include <sys/types.h>

#include <vector>

// The processes an agent run started, found through /proc. The program starts its tools
// in sessions of their own, so neither its process group nor its session reaches them;
// their parent links do, as long as the program lives (it is made their subreaper, so
// that a tool's own orphans stay beneath it too).
namespace tovan::AgentProcessTree {

struct Member {
    pid_t pid = 0;
    pid_t processGroup = 0;
    pid_t session = 0;
    // Clock ticks after boot: tells a member from a later process that reuses its number.
    unsigned long long startTime = 0;

    bool operator==(const Member&) const = default;
};

// `root` and every process beneath it, by parent links; empty once `root` is gone.
std::vector<Member> collect(pid_t root);

// Adds to `known` the members of `more` it does not hold yet.
void merge(std::vector<Member>& known, const std::vector<Member>& more);

// SIGKILL to every member that still is the process it was, and to every process in a
// process group or session that a member leads (a tool's own children, also those it
// started after the members were collected).
void killAll(const std::vector<Member>& members);

// Whether some member, or a process in a group or session one leads, still runs
// (zombies, which only wait to be reaped, do not count).
bool anyAlive(const std::vector<Member>& members);

} // namespace tovan::AgentProcessTree
