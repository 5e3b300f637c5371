// Every message type the host serves, in one table: channel, type, payload record, and
// the operation that answers it. Types not listed here are dropped without reply.
#include "ServerLogging.h"
#include "WebSocketServer.h"

#include "shared/ControlMessages.h"

namespace tovan {

void MessageRouter::logAnnouncement(const char* text)
{
    qCInfo(lcWebSocket, "%s", text);
}

void WebSocketServer::registerRoutes()
{
    auto& r = m_router;
    using C = MessageChannel;

    // Control: introduction, pairing, liveness.
    r.on<HandshakeRequest>(C::control, ControlType::handshakeRequest,
                           [this](HandshakeRequest m, const TransportPtr& t) { m_control.handleHandshakeRequest(m, t); },
                           "Received handshake_request");
    r.on<PairingRequest>(C::control, ControlType::pairingRequest,
                         [this](PairingRequest m, const TransportPtr& t) { m_control.handlePairingRequest(m, t); },
                         "Received pairing_request");
    r.on<PairingCertificateExchange>(
        C::control, ControlType::pairingCertificateExchange,
        [this](PairingCertificateExchange m, const TransportPtr& t) { m_control.handleCertificateExchange(m, t); });
    r.on<AppPing>(C::control, ControlType::appPing,
                  [this](AppPing m, const TransportPtr& t) { m_control.handlePing(m, t); });
}

} // namespace tovan
