#pragma once

#include "shared/MessageEncoding.h"
#include "shared/WireRecord.h"

#include <QLocalSocket>
#include <QString>

#include <optional>
#include <vector>

// What `tovan-server pair | status | devices | unpair ID` and the running host say to each
// other over the control socket: one JSON object per line.
namespace tovan {

struct HostControlRequest {
    // "pair", "status", "devices", "unpair", or "show" (a second launch of the desktop
    // application asks the running one for its window)
    QString command;
    std::optional<QString> device;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("command", &HostControlRequest::command),
                            wire::field("device", &HostControlRequest::device) };
    }
};

// Every answer and event; each command fills the fields it needs.
struct HostControlReply {
    std::optional<QString> error {};
    // status
    std::optional<QString> status {};
    std::optional<int> port {};
    std::optional<int> connectedCount {};
    std::optional<QString> advertisement {};
    // status: the relay registration. `relay` is "notConfigured", "unavailable" (with
    // relayError), "stopped" (the server is not running) or "running" (with relayPhones, the
    // paired phones it registers, relayRegistered, those the relay confirmed, and relayError,
    // the last loss, while not all are registered).
    std::optional<QString> relay {};
    std::optional<int> relayPhones {};
    std::optional<int> relayRegistered {};
    std::optional<QString> relayError {};
    // devices
    std::optional<std::vector<QString>> devices {};
    // unpair
    std::optional<QString> unpaired {};
    // show: the window was brought forward
    std::optional<bool> shown {};
    // pair: "code" (with code and link; a code that replaced one wrong codes were tried
    // against also with the addresses they came from), then "paired" (with device) or
    // "failed" (with the cause as error)
    std::optional<QString> event {};
    std::optional<QString> code {};
    std::optional<QString> link {};
    std::optional<QString> device {};
    std::optional<std::vector<QString>> addresses {};

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("error", &HostControlReply::error),
                            wire::field("status", &HostControlReply::status),
                            wire::field("port", &HostControlReply::port),
                            wire::field("connectedCount", &HostControlReply::connectedCount),
                            wire::field("advertisement", &HostControlReply::advertisement),
                            wire::field("relay", &HostControlReply::relay),
                            wire::field("relayPhones", &HostControlReply::relayPhones),
                            wire::field("relayRegistered", &HostControlReply::relayRegistered),
                            wire::field("relayError", &HostControlReply::relayError),
                            wire::field("devices", &HostControlReply::devices),
                            wire::field("unpaired", &HostControlReply::unpaired),
                            wire::field("shown", &HostControlReply::shown),
                            wire::field("event", &HostControlReply::event),
                            wire::field("code", &HostControlReply::code),
                            wire::field("link", &HostControlReply::link),
                            wire::field("device", &HostControlReply::device),
                            wire::field("addresses", &HostControlReply::addresses) };
    }
};

// Sends one record as a line.
template <wire::Record T>
void writeControlMessage(QLocalSocket& socket, const T& message)
{
    if (auto json = MessageEncoding::encode(message))
        socket.write(json->append('\n'));
}

} // namespace tovan
