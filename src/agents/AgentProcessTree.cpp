/*
 * Reads /proc into a snapshot of the machine's processes and finds in it a whole tree, or whatever
 * sits in a group or session that given members lead, so that it can be killed. A snapshot holds
 * the processes in a vector and their indexes by parent in a multimap; the walk and the filter
 * work on that copy and do not read /proc again. A caller gathers members with beneath or
 * memberOf, pools them over several looks with merge, and hands them with a snapshot to
 * killReached.
 */
#include "AgentProcessTree.h"

#include "shared/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace tovan::AgentProcessTree {

namespace {

// Parses the whole field up to the next space, so "12a" fails although from_chars reads 12 from
// it. The field is taken off `fields` even on failure.
template <class T>
bool readNumber(std::string_view& fields, T& out)
{
    const auto space = fields.find(' ');
    const std::string_view field = fields.substr(0, space);
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), out);
    fields.remove_prefix(space == std::string_view::npos ? fields.size() : space + 1);
    return error == std::errc() && end == field.data() + field.size();
}

void skipField(std::string_view& fields)
{
    const auto space = fields.find(' ');
    fields.remove_prefix(space == std::string_view::npos ? fields.size() : space + 1);
}

} // namespace

std::optional<Snapshot::Status> Snapshot::readStatus(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::nullopt;
    char text[1024];
    ssize_t length = 0;
    do
        length = ::read(file.get(), text, sizeof text);
    while (length < 0 && errno == EINTR);
    // A process that ends between the open and the read counts as not there.
    if (length <= 0)
        return std::nullopt;
    // The command name may hold spaces and parentheses: the fields follow its last ")".
    const std::string_view line(text, std::size_t(length));
    const auto close = line.rfind(')');
    // Two past the ")" skips it and the space: "7 (a b) S 1 7 7" leaves "S 1 7 7". This test also
    // makes sure that `fields` is not empty when its front is read.
    if (close == std::string_view::npos || close + 2 >= line.size())
        return std::nullopt;
    std::string_view fields = line.substr(close + 2);
    // From the state on: state ppid pgrp session, then starttime as the 20th.
    Status status;
    status.member.pid = pid;
    status.zombie = fields.front() == 'Z' || fields.front() == 'X';
    skipField(fields);
    if (!readNumber(fields, status.parent) || !readNumber(fields, status.member.processGroup)
        || !readNumber(fields, status.member.session))
        return std::nullopt;
    // Four fields are gone by now, so 15 skips (4 to 18) leave the 20th in front.
    for (int skipped = 4; skipped < 19; ++skipped)
        skipField(fields);
    if (!readNumber(fields, status.member.startTime))
        return std::nullopt;
    return status;
}

Snapshot Snapshot::take()
{
    Snapshot snapshot;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return snapshot;
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        const std::string_view name(entry->d_name);
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size() || pid <= 0)
            continue;
        if (const auto status = readStatus(pid)) {
            // The index is taken before the push_back, so it names the entry about to be added.
            snapshot.m_children.emplace(status->parent, snapshot.m_processes.size());
            snapshot.m_processes.push_back(*status);
        }
    }
    ::closedir(proc);
    return snapshot;
}

std::optional<Member> memberOf(pid_t pid)
{
    const auto status = Snapshot::readStatus(pid);
    // A zombie counts as gone here, unlike in Snapshot::member.
    if (!status || status->zombie)
        return std::nullopt;
    return status->member;
}

std::optional<Member> Snapshot::member(pid_t pid) const
{
    for (const Status& status : m_processes)
        if (status.member.pid == pid)
            return status.member;
    return std::nullopt;
}

std::vector<Member> Snapshot::beneath(const Member& root) const
{
    std::vector<Member> result;
    // Group and session are not compared, as a living process may have changed them since `root`
    // was read.
    const auto rootStatus = std::find_if(m_processes.begin(), m_processes.end(), [&root](const Status& status) {
        return status.member.pid == root.pid && status.member.startTime == root.startTime;
    });
    if (rootStatus == m_processes.end())
        return result;
    std::vector<const Status*> pending { &*rootStatus };
    while (!pending.empty()) {
        const Status* next = pending.back();
        pending.pop_back();
        result.push_back(next->member);
        const auto [begin, end] = m_children.equal_range(next->member.pid);
        for (auto it = begin; it != end; ++it)
            pending.push_back(&m_processes[it->second]);
    }
    return result;
}

std::vector<pid_t> Snapshot::reached(const std::vector<Member>& members) const
{
    std::vector<pid_t> result;
    if (members.empty())
        return result;
    std::set<std::pair<pid_t, unsigned long long>> identities;
    std::set<pid_t> groups;
    std::set<pid_t> sessions;
    for (const Member& member : members) {
        identities.insert({ member.pid, member.startTime });
        // Only a leader brings in its group: pid 60 in group 60 adds that group, while pid 50 in
        // group 40 adds nothing, or the unrelated processes of group 40 would be killed too.
        // Sessions follow the same rule.
        if (member.processGroup == member.pid)
            groups.insert(member.pid);
        if (member.session == member.pid)
            sessions.insert(member.pid);
    }
    for (const Status& status : m_processes) {
        const Member& m = status.member;
        if (!status.zombie
            && (identities.contains({ m.pid, m.startTime }) || groups.contains(m.processGroup)
                || sessions.contains(m.session)))
            result.push_back(m.pid);
    }
    return result;
}

void merge(std::vector<Member>& known, const std::vector<Member>& more)
{
    // All four fields are compared, so a process seen again after it moved to a group of its own
    // is added a second time, and reached then counts the group it now leads.
    for (const Member& member : more)
        if (std::find(known.begin(), known.end(), member) == known.end())
            known.push_back(member);
}

int killReached(const std::vector<Member>& members, const Snapshot& snapshot)
{
    // The snapshot alone decides what is signalled: a process started after it was taken is not
    // picked on its own.
    const std::vector<pid_t> reached = snapshot.reached(members);
    for (const pid_t pid : reached)
        ::kill(pid, SIGKILL);
    return int(reached.size());
}

} // namespace tovan::AgentProcessTree
