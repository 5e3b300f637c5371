/*
 * Listens on a routing netlink socket and turns its messages into a delayed changed() signal. The
 * constructor joins the kernel's link and address groups and ties the socket to onReadable(),
 * which empties the queue and starts the settle timer; the timer's timeout is the signal.
 */
#include "AddressWatcher.h"

#include <QLoggingCategory>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(lcAddresses, "Addresses")

namespace tovan {

namespace {
constexpr int kSettleMilliseconds = 100;
} // namespace

AddressWatcher::AddressWatcher(QObject* parent)
    : QObject(parent)
    , m_socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE))
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMilliseconds);
    connect(&m_settle, &QTimer::timeout, this, &AddressWatcher::changed);
    sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    // Joins the groups for link, IPv4 address and IPv6 address changes; the zeroed port id lets
    // the kernel assign one.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (!m_socket || ::bind(m_socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        qCInfo(lcAddresses, "Cannot watch the computer's addresses (%s); they are read again now and then",
               std::strerror(errno));
        m_socket.reset();
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_socket.get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &AddressWatcher::onReadable);
}

AddressWatcher::~AddressWatcher() = default;

void AddressWatcher::onReadable()
{
    // What the messages say does not matter: whoever listens reads the addresses anew.
    char buffer[8192];
    bool any = false;
    for (;;) {
        // The socket is non-blocking, so an empty queue ends the loop with EAGAIN.
        const ssize_t got = ::recv(m_socket.get(), buffer, sizeof buffer, 0);
        if (got > 0) {
            any = true;
            continue;
        }
        // Lost messages (the kernel's queue overflowed) mean changes too.
        if (got < 0 && errno == ENOBUFS) {
            any = true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    // A running timer is not restarted, so steady changes cannot postpone the signal forever.
    // Messages at 0, 40 and 90 ms give one changed() at about 100 ms.
    if (any && !m_settle.isActive())
        m_settle.start();
}

} // namespace tovan
