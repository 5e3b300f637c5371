/*
 * Builds a two-sided network out of Linux namespaces by running the ip tool, and moves threads in
 * and out of it with setns. create() checks for root and the tool, clears old namespaces, adds two
 * new ones, runs an ordered list of setup commands and finally opens a handle on each namespace.
 * Those handles are what Inside switches to. connect() relies on a socket staying in the namespace
 * where it was opened, so it visits the LAN side just long enough to open one.
 */
#include "PrivateLan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tovan::test {

namespace {

constexpr const char* kNamePrefix = "tovan-issue37b-";
constexpr const char* kNetnsFolder = "/run/netns";
constexpr const char* kHostMac = "02:37:00:00:00:01";
constexpr const char* kLanMac = "02:37:00:00:00:02";

// Runs iproute2's `ip` with `arguments`, its output dropped; true when it succeeded.
bool ip(const std::vector<std::string>& arguments)
{
    // posix_spawn wants writable strings, hence the copies. Their addresses are taken once argv is
    // complete, because growing the vector could move them.
    std::vector<std::string> argv { "ip" };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    bool ran = false;
    int status = 0;
    for (const char* path : { "/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip" }) {
        pid_t pid = -1;
        // A path that is not executable or fails to spawn leads to the next one. Once a command
        // has run, its exit status is final and no other path is tried.
        if (::access(path, X_OK) != 0 || ::posix_spawn(&pid, path, &actions, nullptr, pointers.data(), environ) != 0)
            continue;
        // A signal can interrupt the wait; without the retry, status would be read before the
        // child had ended.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        ran = true;
        break;
    }
    posix_spawn_file_actions_destroy(&actions);
    return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Namespaces of runs whose process is gone.
void removeLeftovers()
{
    std::error_code error;
    // With the error_code overload, a missing folder gives an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(kNetnsFolder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kNamePrefix, 0) != 0)
            continue;
        // tovan-issue37b-<pid>-host
        const pid_t pid = pid_t(std::atoi(name.c_str() + std::strlen(kNamePrefix)));
        // Signal 0 only asks whether the process exists, and EPERM means it does but belongs to
        // someone else. atoi stops at the dash, so "tovan-issue37b-4321-1-host" gives 4321. The
        // pid > 0 test matters because kill(0, …) would address our own process group.
        if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM))
            continue;
        ip({ "netns", "del", name });
    }
}

// Takes numeric addresses only, and a colon decides for IPv6. The port stays 0 for the caller to
// fill in.
bool parse(const std::string& text, sockaddr_storage& address, socklen_t& length, unsigned scope)
{
    address = {};
    if (text.find(':') == std::string::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        length = sizeof *v4;
        return ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1)
        return false;
    // A link-local address means nothing without its interface, so the index goes in here; other
    // addresses keep scope 0.
    if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr))
        v6->sin6_scope_id = scope;
    return true;
}

} // namespace

// setns moves only the calling thread, so the way back is the thread's own namespace, not the
// process's. The object must therefore end on the thread that created it, and nested ones in
// reverse order.
PrivateLan::Inside::Inside(int target)
    : m_previous(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
{
    if (!m_previous || ::setns(target, CLONE_NEWNET) != 0)
        throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
}

PrivateLan::Inside::Inside(Inside&& other) noexcept = default;

PrivateLan::Inside::~Inside()
{
    // A moved-from object must have an empty m_previous, so that just the final owner switches the
    // thread back.
    if (m_previous)
        ::setns(m_previous.get(), CLONE_NEWNET);
}

PrivateLan::PrivateLan(std::string hostName, std::string lanName)
    : m_hostName(std::move(hostName))
    , m_lanName(std::move(lanName))
{
}

PrivateLan::~PrivateLan()
{
    // An open descriptor keeps a namespace alive even after its name is deleted, so both are
    // closed first.
    m_host.reset();
    m_lan.reset();
    // Removing a namespace removes the veth pair with it.
    ip({ "netns", "del", m_hostName });
    ip({ "netns", "del", m_lanName });
}

std::unique_ptr<PrivateLan> PrivateLan::create(std::string& whyNot)
{
    if (::geteuid() != 0) {
        whyNot = "network namespaces need root";
        return nullptr;
    }
    if (!ip({ "-V" })) {
        whyNot = "iproute2's ip is not installed";
        return nullptr;
    }
    removeLeftovers();
    static int made = 0;
    // The pid lets removeLeftovers() tell whether the owner still runs, and the counter separates
    // several networks of one process: the second one of process 4321 gets
    // "tovan-issue37b-4321-2-host" and "-lan".
    const std::string stem = kNamePrefix + std::to_string(::getpid()) + "-" + std::to_string(++made);
    // Created before the namespaces exist, so that each failure return below deletes, through the
    // destructor, whatever had been made by then.
    std::unique_ptr<PrivateLan> lan(new PrivateLan(stem + "-host", stem + "-lan"));
    const std::string& h = lan->m_hostName;
    const std::string& l = lan->m_lanName;
    if (!ip({ "netns", "add", h }) || !ip({ "netns", "add", l })) {
        whyNot = "cannot create network namespaces here";
        return nullptr;
    }
    // The order matters. The veth pair must exist before it can be configured, its far end being
    // placed in the LAN namespace at creation. Address generation is switched off before the links
    // come up, since coming up is what would trigger it. The fixed MAC addresses are needed for
    // the neighbour entries added below.
    std::vector<std::vector<std::string>> steps {
        { "-n", h, "link", "set", "lo", "up" },
        { "-n", l, "link", "set", "lo", "up" },
        { "-n", h, "link", "add", kHostInterface, "address", kHostMac, "type", "veth", "peer", "name", kLanInterface,
          "address", kLanMac, "netns", l },
        // Link-local addresses of our choosing, not ones made up and checked for a second.
        { "-n", h, "link", "set", kHostInterface, "addrgenmode", "none" },
        { "-n", l, "link", "set", kLanInterface, "addrgenmode", "none" },
        { "-n", h, "address", "add", std::string(kHostIpv6) + "/64", "dev", kHostInterface, "nodad" },
        { "-n", h, "address", "add", std::string(kHostLinkLocal) + "/64", "dev", kHostInterface, "nodad" },
        { "-n", h, "address", "add", std::string(kHostIpv4) + "/24", "dev", kHostInterface },
        { "-n", l, "address", "add", std::string(kPhoneIpv6) + "/64", "dev", kLanInterface, "nodad" },
        { "-n", l, "address", "add", std::string(kNeighbourIpv6) + "/64", "dev", kLanInterface, "nodad" },
        { "-n", l, "address", "add", std::string(kPhoneLinkLocal) + "/64", "dev", kLanInterface, "nodad" },
        { "-n", l, "address", "add", std::string(kNeighbourLinkLocal) + "/64", "dev", kLanInterface, "nodad" },
        { "-n", l, "address", "add", std::string(kPhoneIpv4) + "/24", "dev", kLanInterface },
        { "-n", l, "address", "add", std::string(kNeighbourIpv4) + "/24", "dev", kLanInterface },
        { "-n", h, "link", "set", kHostInterface, "up" },
        { "-n", l, "link", "set", kLanInterface, "up" },
    };
    // Neighbours known from the start: a first packet to an address that neighbour
    // discovery has not resolved yet can wait a second here, which is not the host's doing.
    for (const char* address :
         { kPhoneIpv6, kNeighbourIpv6, kPhoneLinkLocal, kNeighbourLinkLocal, kPhoneIpv4, kNeighbourIpv4 })
        steps.push_back(
            { "-n", h, "neighbour", "replace", address, "lladdr", kLanMac, "dev", kHostInterface, "nud", "permanent" });
    // The same in the other direction, so replies need no discovery either.
    for (const char* address : { kHostIpv6, kHostLinkLocal, kHostIpv4 })
        steps.push_back(
            { "-n", l, "neighbour", "replace", address, "lladdr", kHostMac, "dev", kLanInterface, "nud", "permanent" });
    for (const auto& step : steps) {
        // The first failing step ends the setup, and whyNot then holds the whole command, ready to
        // be tried by hand.
        if (!ip(step)) {
            whyNot = "ip";
            for (const std::string& argument : step)
                whyNot += " " + argument;
            whyNot += " failed";
            return nullptr;
        }
    }
    lan->m_host = UniqueFd(::open((std::string(kNetnsFolder) + "/" + h).c_str(), O_RDONLY | O_CLOEXEC));
    lan->m_lan = UniqueFd(::open((std::string(kNetnsFolder) + "/" + l).c_str(), O_RDONLY | O_CLOEXEC));
    if (!lan->m_host || !lan->m_lan) {
        whyNot = "cannot open the namespaces";
        return nullptr;
    }
    return lan;
}

bool PrivateLan::addHostAddress(const std::string& withPrefix) const
{
    return ip({ "-n", m_hostName, "address", "add", withPrefix, "dev", kHostInterface, "nodad" });
}

UniqueFd PrivateLan::connect(const std::string& source, const std::string& target, std::uint16_t port,
                             int readTimeoutSeconds) const
{
    UniqueFd socket;
    unsigned scope = 0;
    {
        // The guard ends with this block, so the caller's thread is back in its own namespace
        // before the options are set and the connection is made.
        const Inside inside = enterLan();
        const int family = target.find(':') == std::string::npos ? AF_INET : AF_INET6;
        socket = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Interface indexes belong to a namespace, so the lookup has to happen while still inside
        // the LAN.
        scope = ::if_nametoindex(kLanInterface);
    }
    if (!socket)
        return {};
    const int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port is picked at connect, by the whole address pair: a flood from one address
    // runs out of ports far later than bind would let it.
    ::setsockopt(socket.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // On Linux the send timeout also limits how long connect() blocks. Zero seconds would mean no
    // limit.
    const timeval timeout { readTimeoutSeconds, 0 };
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_storage from {}, to {};
    socklen_t fromLength = 0, toLength = 0;
    if (!parse(source, from, fromLength, scope) || !parse(target, to, toLength, scope)) {
        // inet_pton does not set errno for malformed text, so it is set here for callers that read
        // it.
        errno = EINVAL;
        return {};
    }
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(port); // same offset in sockaddr_in6
    // The source port is still 0 here, which leaves the choice to the kernel.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&from), fromLength) != 0
        || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), toLength) != 0)
        return {};
    return socket;
}

} // namespace tovan::test
