#pragma once

#include "shared/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tovan::test {

// A home network of its own, for attacks from the phone's neighbourhood: two private
// network namespaces, "host" and "lan", joined by a veth pair. The host's side holds one
// address of an IPv6 /64, a link-local address and one of an IPv4 /24; the LAN side holds
// two addresses of each (a phone's and a flooder's), so that the two can share a /64, the
// link-local prefix, a subnet, or one address. Addresses are ready at once (no duplicate
// address detection). Needs root and iproute2; create() says why not otherwise. The
// namespaces are named after this process and removed with this object; ones that a
// crashed run left behind are removed on the next create().
class PrivateLan {
public:
    static constexpr const char* kHostIpv6 = "2001:db8:37:1::1";
    static constexpr const char* kHostLinkLocal = "fe80::1";
    static constexpr const char* kHostIpv4 = "192.168.37.1";
    // On the LAN side: the phone's addresses and a neighbour's.
    static constexpr const char* kPhoneIpv6 = "2001:db8:37:1::a";
    static constexpr const char* kNeighbourIpv6 = "2001:db8:37:1::66";
    static constexpr const char* kPhoneLinkLocal = "fe80::a";
    static constexpr const char* kNeighbourLinkLocal = "fe80::66";
    static constexpr const char* kPhoneIpv4 = "192.168.37.10";
    static constexpr const char* kNeighbourIpv4 = "192.168.37.66";

    ~PrivateLan();
    PrivateLan(const PrivateLan&) = delete;
    PrivateLan& operator=(const PrivateLan&) = delete;

    // Null, with `whyNot` filled, where the machine does not allow it.
    static std::unique_ptr<PrivateLan> create(std::string& whyNot);

    // While one lives, the calling thread is in that namespace: sockets it opens (and
    // interface lists it reads) belong there. Back where it was at the end.
    class Inside {
    public:
        ~Inside();
        Inside(Inside&&) noexcept;
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        Inside& operator=(Inside&&) = delete;

    private:
        friend class PrivateLan;
        explicit Inside(int target);
        UniqueFd m_previous;
    };
    Inside enterHost() const { return Inside(m_host.get()); }
    Inside enterLan() const { return Inside(m_lan.get()); }

    // The host side's interface (for a link-local address's scope).
    static constexpr const char* kHostInterface = "tovan37h";
    static constexpr const char* kLanInterface = "tovan37l";

    // Gives the host's interface one more address ("2001:db8:38::1/64"), as a router's
    // advertisement would; true when it took.
    bool addHostAddress(const std::string& withPrefix) const;

    // A TCP connection from `source` on the LAN side to `target` on the host side
    // (link-local addresses reach it through the LAN's interface), made from a thread in
    // the LAN namespace; blocking reads time out after `readTimeoutSeconds`. Invalid when
    // connect fails (errno tells).
    UniqueFd connect(const std::string& source, const std::string& target, std::uint16_t port,
                     int readTimeoutSeconds = 5) const;

private:
    PrivateLan(std::string hostName, std::string lanName);

    std::string m_hostName;
    std::string m_lanName;
    UniqueFd m_host;
    UniqueFd m_lan;
};

} // namespace tovan::test
