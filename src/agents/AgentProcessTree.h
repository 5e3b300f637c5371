#pragma once

#include <sys/types.h>

#include <optional>
#include <unordered_map>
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

// Every process of the machine as /proc showed it at one moment. Taking one reads every
// /proc/PID/stat, so one snapshot serves every run that needs a look at that moment.
class Snapshot {
public:
    static Snapshot take();

    // The process `pid` in this snapshot, zombie or not.
    std::optional<Member> member(pid_t pid) const;

    // `root` and every process beneath it, by parent links; empty once `root` is gone
    // (also when its number now names a later process).
    std::vector<Member> beneath(const Member& root) const;

    // The processes that `members` name (each still the process it was) or that sit in a
    // process group or session a member leads (a tool's own children, also those started
    // after the members were seen); zombies, which only wait to be reaped, are left out.
    std::vector<pid_t> reached(const std::vector<Member>& members) const;

private:
    struct Status {
        Member member;
        pid_t parent = 0;
        bool zombie = false;
    };
    friend std::optional<Member> memberOf(pid_t pid);
    static std::optional<Status> readStatus(pid_t pid);

    std::vector<Status> m_processes;
    // Indexes into m_processes by parent.
    std::unordered_multimap<pid_t, std::size_t> m_children;
};

// The process `pid` as it is now; nothing when there is none.
std::optional<Member> memberOf(pid_t pid);

// Adds to `known` the members of `more` it does not hold yet.
void merge(std::vector<Member>& known, const std::vector<Member>& more);

// SIGKILL to what `members` reach in `snapshot`; how many processes were signalled.
int killReached(const std::vector<Member>& members, const Snapshot& snapshot);

} // namespace tovan::AgentProcessTree
