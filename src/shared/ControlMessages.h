#pragma once

#include "WireRecord.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// Records of the control channel: introduction, pairing, relay token, liveness.
namespace tovan {

namespace ControlType {
inline constexpr std::string_view handshakeRequest = "handshake_request";
inline constexpr std::string_view handshakeResponse = "handshake_response";
inline constexpr std::string_view pairingRequest = "pairing_request";
inline constexpr std::string_view pairingResponse = "pairing_response";
inline constexpr std::string_view pairingCertificateExchange = "pairing_certificate_exchange";
inline constexpr std::string_view pairingComplete = "pairing_complete";
inline constexpr std::string_view relayToken = "relay_token";
inline constexpr std::string_view appPing = "app_ping";
inline constexpr std::string_view appPong = "app_pong";
} // namespace ControlType

struct HandshakeRequest {
    QString version;
    std::optional<QString> clientID;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("version", &HandshakeRequest::version),
                            wire::field("clientId", &HandshakeRequest::clientID) };
    }
};

struct HandshakeResponse {
    QString version;
    QString serverID;
    bool accepted = false;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("version", &HandshakeResponse::version),
                            wire::field("serverId", &HandshakeResponse::serverID),
                            wire::field("accepted", &HandshakeResponse::accepted) };
    }
};

struct PairingRequest {
    QString code;
    QString clientDeviceID;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("code", &PairingRequest::code),
                            wire::field("clientDeviceId", &PairingRequest::clientDeviceID) };
    }
};

struct PairingResponse {
    bool success = false;
    std::optional<QByteArray> serverCertificateData;
    std::optional<QString> errorMessage;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("success", &PairingResponse::success),
                            wire::field("serverCertificateData", &PairingResponse::serverCertificateData),
                            wire::field("errorMessage", &PairingResponse::errorMessage) };
    }
};

struct PairingCertificateExchange {
    QByteArray clientCertificateData;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("clientCertificateData", &PairingCertificateExchange::clientCertificateData) };
    }
};

struct PairingComplete {
    QString sessionID;
    std::optional<QString> relayToken;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &PairingComplete::sessionID),
                            wire::field("relayToken", &PairingComplete::relayToken) };
    }
};

struct RelayTokenUpdate {
    QString relayToken;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("relayToken", &RelayTokenUpdate::relayToken) };
    }
};

struct AppPing {
    std::uint64_t seq = 0;

    static constexpr auto wireFields() { return std::tuple { wire::field("seq", &AppPing::seq) }; }
};

struct AppPong {
    std::uint64_t seq = 0;

    static constexpr auto wireFields() { return std::tuple { wire::field("seq", &AppPong::seq) }; }
};

} // namespace tovan
