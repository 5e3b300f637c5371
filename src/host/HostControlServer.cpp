/*
 * Serves local commands as JSON lines: an accepted connection passes a user check, its complete
 * lines are decoded one by one, and handle() sends each request to the code that answers it on the
 * same socket. The answers come from the shared pairing manager and connection manager, which this
 * class refers to but does not own. Pairing is the one command that outlasts its first reply,
 * since it leaves signal handlers that stream events until the socket goes away. Unpairing is the
 * one that interrupts the server, with a stop and a start around the removal.
 */
#include "HostControlServer.h"

#include "HostControlMessages.h"
#include "pairing/PairingManager.h"
#include "relay/RelayClient.h"
#include "server/ConnectionManager.h"
#include "server/DnsSdAdvertiser.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMetaEnum>

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcControl, "Control")

namespace tovan {

namespace {

// The socket file is user-only already; the peer's uid is checked as well, in case the
// directory's permissions were loosened by hand.
bool peerIsThisUser(const QLocalSocket& socket)
{
    // The kernel supplies these credentials, so the client cannot state its own uid. If the lookup
    // fails, for example because the socket has no valid descriptor left, the peer counts as
    // another user and is refused.
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == geteuid();
}

// The enumerator's own name becomes the text on the wire, so renaming a Status value also changes
// what status clients read.
QString statusName(ConnectionManager::Status status)
{
    return QString::fromLatin1(QMetaEnum::fromType<ConnectionManager::Status>().valueToKey(int(status)));
}

} // namespace

HostControlServer::HostControlServer(PairingManager& pairing, ConnectionManager& connection, RelayConfiguration relay,
                                     QObject* parent)
    : QObject(parent)
    , m_pairing(pairing)
    , m_connection(connection)
    , m_relay(std::move(relay))
    , m_server(new QLocalServer(this))
{
    // QLocalServer applies its access options when it begins to listen, so this has to come before
    // listen().
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &HostControlServer::onNewConnection);
}

HostControlServer::~HostControlServer() = default;

Result<void> HostControlServer::listen(const QString& socketPath)
{
    const QString directory = QFileInfo(socketPath).absolutePath();
    // mkpath() also succeeds when the directory is already there, so only a real failure ends
    // here.
    if (!QDir().mkpath(directory))
        return Error { QStringLiteral("cannot create %1").arg(directory) };
    // Only one host runs per user (the instance lock), so a socket file here is stale.
    QLocalServer::removeServer(socketPath);
    if (!m_server->listen(socketPath))
        return Error { m_server->errorString() };
    return {};
}

void HostControlServer::onNewConnection()
{
    // Drains the queue, so connections that arrived together are all taken in one call.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Connected before the user check, so that abort() on a refused socket leads to its
        // deletion too. Deletion is deferred because the socket itself is emitting the signal.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(*socket)) {
            qCWarning(lcControl, "Refused a control connection from another user");
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    }
}

void HostControlServer::onReadyRead(QLocalSocket* socket)
{
    // A single readyRead may bring several requests or only part of one. Whole lines are handled
    // now, and an unfinished one stays in the socket's buffer until its newline arrives.
    while (socket->canReadLine()) {
        const auto request = MessageEncoding::decode<HostControlRequest>(socket->readLine());
        if (!request) {
            // A bad line costs only an error reply; the connection stays open and the next line is
            // read.
            writeControlMessage(*socket, HostControlReply { .error = QStringLiteral("Unreadable request") });
            continue;
        }
        handle(socket, *request);
    }
}

void HostControlServer::handle(QLocalSocket* socket, const HostControlRequest& request)
{
    if (request.command == QStringLiteral("status")) {
        writeControlMessage(*socket, statusReply());
    } else if (request.command == QStringLiteral("devices")) {
        m_pairing.loadPairedDevices();
        const QStringList ids = m_pairing.pairedDeviceIDs();
        // With no paired devices the reply still carries the field, as an empty list, which a
        // client can tell from an error.
        writeControlMessage(*socket, HostControlReply { .devices = std::vector<QString>(ids.begin(), ids.end()) });
    } else if (request.command == QStringLiteral("unpair")) {
        // A request without a device becomes an empty ID, which unpair() rejects.
        unpair(socket, request.device.value_or(QString()));
    } else if (request.command == QStringLiteral("pair")) {
        startPairing(socket);
    } else if (request.command == QStringLiteral("show")) {
        if (!m_windowAvailable) {
            writeControlMessage(*socket,
                                HostControlReply { .error = QStringLiteral("This Tovan runs without a window") });
            return;
        }
        qCInfo(lcControl, "Another launch of Tovan asked for the window");
        // Slots connected directly run before the next line, so the confirmation is written after
        // they return.
        Q_EMIT showWindowRequested();
        writeControlMessage(*socket, HostControlReply { .shown = true });
    } else {
        writeControlMessage(*socket, HostControlReply { .error = QStringLiteral("Unknown command") });
    }
}

// What is true now: "listening" once the listener is up, whether or not DNS-SD published it.
HostControlReply HostControlServer::statusReply() const
{
    HostControlReply reply;
    const auto status = m_connection.status();
    reply.status = status == ConnectionManager::Status::advertising ? QStringLiteral("listening") : statusName(status);
    reply.connectedCount = m_connection.connectedCount();
    reply.port = m_connection.port();
    reply.error = m_connection.errorMessage();
    // The field is left out unless an advertiser exists and is advertising. A published name takes
    // precedence over a problem, and with neither the state is still "publishing".
    if (const DnsSdAdvertiser* advertiser = m_connection.advertiser(); advertiser && advertiser->isAdvertising()) {
        if (advertiser->isPublished())
            reply.advertisement = QStringLiteral("published as \"%1\"").arg(advertiser->publishedName());
        else if (!advertiser->problem().isEmpty())
            reply.advertisement = QStringLiteral("not published: %1").arg(advertiser->problem());
        else
            reply.advertisement = QStringLiteral("publishing");
    }
    addRelayStatus(reply);
    return reply;
}

// The checks go from configuration to running state, and the first that applies decides the
// answer; the counts are filled in only at the end.
void HostControlServer::addRelayStatus(HostControlReply& reply) const
{
    // The API key alone decides this: with an empty key the relay counts as not configured,
    // whatever the other relay settings hold.
    if (m_relay.issuanceApiKey.isEmpty()) {
        reply.relay = QStringLiteral("notConfigured");
        return;
    }
    const RelayClient* client = m_connection.relayClient();
    if (!client) {
        reply.relay = QStringLiteral("unavailable");
        // A missing client does not say why it is missing, so the endpoints are resolved again
        // just for the error text. If they resolve, the generic message is used.
        const auto endpoints = resolveRelayEndpoints(m_relay);
        reply.relayError = endpoints ? QStringLiteral("the relay client could not be made") : endpoints.error();
        return;
    }
    // A client can exist while the server is down or still starting; its counts are not reported
    // then.
    if (m_connection.status() != ConnectionManager::Status::advertising) {
        reply.relay = QStringLiteral("stopped");
        return;
    }
    reply.relay = QStringLiteral("running");
    reply.relayPhones = client->trackedTokenCount();
    reply.relayRegistered = client->registeredTokenCount();
    if (!client->lastError().isEmpty())
        reply.relayError = client->lastError();
}

void HostControlServer::startPairing(QLocalSocket* socket)
{
    m_pairing.generateCode();
    // The code this command shows. A code on display can be replaced (after many wrong
    // codes, or by a new one for the pairing window): the command shows each new one, and
    // its end clears whichever it showed last.
    auto shown = std::make_shared<QString>(m_pairing.currentCodeDigits());
    // Sent before the change handler below is connected, so a signal from generateCode() cannot
    // produce a second event for this first code.
    writeControlMessage(
        *socket, HostControlReply { .event = QStringLiteral("code"), .code = *shown, .link = m_pairing.pairingLink() });
    // The three handlers on the pairing manager use the socket as context, so Qt drops them when
    // it is deleted. They share the shown string with the disconnect handler, which keeps it
    // alive.
    connect(&m_pairing, &PairingManager::currentCodeChanged, socket, [this, socket, shown] {
        // Clearing the code also signals a change, and that is not reported. If 1111 is on show, a
        // change to empty sends nothing and leaves 1111 remembered; a change to 2222 is remembered
        // and sent.
        const QString code = m_pairing.currentCodeDigits();
        if (code.isEmpty() || code == *shown)
            return;
        *shown = code;
        HostControlReply reply { .event = QStringLiteral("code"), .code = code, .link = m_pairing.pairingLink() };
        if (const QStringList from = m_pairing.guessingAddresses(); !from.isEmpty())
            reply.addresses = std::vector<QString>(from.begin(), from.end());
        writeControlMessage(*socket, reply);
    });

    connect(&m_pairing, &PairingManager::paired, socket, [socket](const QString& deviceID) {
        writeControlMessage(*socket, HostControlReply { .event = QStringLiteral("paired"), .device = deviceID });
        // Hands the event to the system at once instead of waiting for the event loop.
        socket->flush();
    });
    connect(&m_pairing, &PairingManager::pairingFailureChanged, socket, [this, socket] {
        // The signal covers changes in both directions, so an empty cause, meaning no failure, is
        // passed over.
        if (const QString cause = m_pairing.pairingFailure(); !cause.isEmpty()) {
            writeControlMessage(
                *socket,
                HostControlReply { .error
                                   = QStringLiteral("Pairing failed: the host could not save it (%1)").arg(cause),
                                   .event = QStringLiteral("failed") });
            socket->flush();
        }
    });
    // The code lives as long as the command that asked for it.
    connect(socket, &QLocalSocket::disconnected, this, [this, shown] {
        // Compares with the code sent last, so a replacement is cleared as well, while a current
        // code this command has not shown is left alone.
        if (m_pairing.currentCodeDigits() == *shown)
            m_pairing.clearCode();
    });
}

void HostControlServer::unpair(QLocalSocket* socket, const QString& deviceID)
{
    m_pairing.loadPairedDevices();
    // Checked before the server is stopped, so a mistyped ID does not disconnect anyone.
    if (deviceID.isEmpty() || !m_pairing.pairedDeviceIDs().contains(deviceID)) {
        writeControlMessage(*socket, HostControlReply { .error = QStringLiteral("No paired device %1").arg(deviceID) });
        return;
    }
    // Stopping drops every connection, the unpaired phone's included.
    m_connection.stop();
    const auto removed = m_pairing.unpair(deviceID);
    // Restarts before the result is examined, so a failed removal does not leave the server
    // stopped.
    m_connection.start();
    if (!removed) {
        writeControlMessage(*socket, HostControlReply { .error = removed.error() });
        return;
    }
    writeControlMessage(*socket, HostControlReply { .unpaired = deviceID });
}

} // namespace tovan
