#include "AgentProcessTree.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <set>

namespace tovan::AgentProcessTree {

namespace {

struct Status {
    Member member;
    pid_t parent = 0;
    bool zombie = false;
};

std::optional<Status> readStatus(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    // The command name may hold spaces and parentheses: the fields follow its last ")".
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // From the state on: state ppid pgrp session ... starttime is the 20th.
    if (fields.size() < 20)
        return std::nullopt;
    Status status;
    status.member.pid = pid;
    status.zombie = fields[0] == "Z" || fields[0] == "X";
    status.parent = fields[1].toInt();
    status.member.processGroup = fields[2].toInt();
    status.member.session = fields[3].toInt();
    status.member.startTime = fields[19].toULongLong();
    return status;
}

std::vector<Status> allProcesses()
{
    std::vector<Status> result;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (!numeric || pid <= 0)
            continue;
        if (auto status = readStatus(pid))
            result.push_back(*status);
    }
    return result;
}

// The processes of `all` that `members` name or whose group or session a member leads.
std::vector<Status> reached(const std::vector<Member>& members, const std::vector<Status>& all)
{
    std::set<std::pair<pid_t, unsigned long long>> identities;
    std::set<pid_t> groups;
    std::set<pid_t> sessions;
    for (const Member& member : members) {
        identities.insert({ member.pid, member.startTime });
        if (member.processGroup == member.pid)
            groups.insert(member.pid);
        if (member.session == member.pid)
            sessions.insert(member.pid);
    }
    std::vector<Status> result;
    for (const Status& status : all) {
        const Member& m = status.member;
        if (identities.contains({ m.pid, m.startTime }) || groups.contains(m.processGroup)
            || sessions.contains(m.session))
            result.push_back(status);
    }
    return result;
}

} // namespace

std::vector<Member> collect(pid_t root)
{
    const std::vector<Status> all = allProcesses();
    std::multimap<pid_t, const Status*> children;
    const Status* rootStatus = nullptr;
    for (const Status& status : all) {
        children.emplace(status.parent, &status);
        if (status.member.pid == root)
            rootStatus = &status;
    }
    std::vector<Member> result;
    if (!rootStatus)
        return result;
    std::vector<const Status*> pending { rootStatus };
    while (!pending.empty()) {
        const Status* next = pending.back();
        pending.pop_back();
        result.push_back(next->member);
        const auto [begin, end] = children.equal_range(next->member.pid);
        for (auto it = begin; it != end; ++it)
            pending.push_back(it->second);
    }
    return result;
}

void merge(std::vector<Member>& known, const std::vector<Member>& more)
{
    for (const Member& member : more)
        if (std::find(known.begin(), known.end(), member) == known.end())
            known.push_back(member);
}

void killAll(const std::vector<Member>& members)
{
    if (members.empty())
        return;
    // Twice: a process may fork between the scan and the signal.
    for (int pass = 0; pass < 2; ++pass)
        for (const Status& status : reached(members, allProcesses()))
            if (!status.zombie)
                ::kill(status.member.pid, SIGKILL);
}

bool anyAlive(const std::vector<Member>& members)
{
    const auto found = reached(members, allProcesses());
    return std::any_of(found.begin(), found.end(), [](const Status& status) { return !status.zombie; });
}

} // namespace tovan::AgentProcessTree
