/*
 * Answers control commands from processes of the same user, one JSON object per line in each
 * direction. listen() opens the socket, onNewConnection() turns away other users, and
 * onReadyRead() passes each complete line to handle(), which replies itself or leaves it to
 * unpair() or startPairing(). A pair request keeps its connection subscribed to pairing events
 * until the socket closes. There is no table of clients: what belongs to one connection lives in
 * signal connections that end with its socket.
 */
#include "HostControlServer.h"

#include "pairing/DefaultPairingStore.h"
#include "pairing/PairingManager.h"
#include "server/ConnectionManager.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMetaEnum>

#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcControl, "Control")

namespace tovan {

namespace {

// The socket file is user-only already; the peer's uid is checked as well, in case the
// directory's permissions were loosened by hand.
bool peerIsThisUser(const QLocalSocket& socket)
{
    // The kernel supplies these credentials, so the peer cannot state its own uid. A failed lookup
    // counts as another user.
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == geteuid();
}

QString statusName(ConnectionManager::Status status)
{
    // The enumerator's own name goes over the socket, so Status::advertising arrives as
    // "advertising" and renaming an enumerator changes the protocol.
    return QString::fromLatin1(QMetaEnum::fromType<ConnectionManager::Status>().valueToKey(int(status)));
}

} // namespace

void writeControlMessage(QLocalSocket& socket, const QJsonObject& message)
{
    // Compact JSON contains no raw newline, since those inside strings are escaped. The one added
    // here therefore marks the end of the message, which canReadLine() on the other side waits
    // for.
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
}

HostControlServer::HostControlServer(PairingManager& pairing, ConnectionManager& connection,
                                     std::shared_ptr<DefaultPairingStore> pairingStore, TrackEvent trackEvent,
                                     QObject* parent)
    : QObject(parent)
    , m_pairing(pairing)
    , m_connection(connection)
    , m_pairingStore(std::move(pairingStore))
    , m_trackEvent(std::move(trackEvent))
    , m_server(new QLocalServer(this))
{
    // Has to be set before listen(), because it governs the permissions the socket file is created
    // with.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &HostControlServer::onNewConnection);
}

HostControlServer::~HostControlServer() = default;

bool HostControlServer::listen(const QString& socketPath, QString* error)
{
    const QString directory = QFileInfo(socketPath).absolutePath();
    if (!QDir().mkpath(directory)) {
        *error = QStringLiteral("cannot create %1").arg(directory);
        return false;
    }
    // Owner-only access, 0700, is applied to a directory that already existed as well as to a new
    // one.
    QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Only one host runs per user (the instance lock), so a socket file here is stale.
    QLocalServer::removeServer(socketPath);
    if (!m_server->listen(socketPath)) {
        *error = m_server->errorString();
        return false;
    }
    return true;
}

void HostControlServer::onNewConnection()
{
    // Drains the queue, since more than one connection may be pending when the slot runs.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Connected before the uid check, so that the abort() of a refused socket also leads to
        // its deletion. The deletion is deferred, so handlers still running can use the socket.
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
    while (socket->canReadLine()) {
        const QJsonDocument document = QJsonDocument::fromJson(socket->readLine());
        // A bad line gets an error reply and the connection stays open for the lines after it.
        if (!document.isObject()) {
            writeControlMessage(*socket, { { QStringLiteral("error"), QStringLiteral("Unreadable request") } });
            continue;
        }
        handle(socket, document.object());
    }
}

void HostControlServer::handle(QLocalSocket* socket, const QJsonObject& request)
{
    const QString command = request.value(QStringLiteral("command")).toString();
    if (command == QStringLiteral("status")) {
        QJsonObject reply { { QStringLiteral("status"), statusName(m_connection.status()) },
                            { QStringLiteral("connectedCount"), m_connection.connectedCount() } };
        // Port and error are inserted only when they have a value, and the client prints their
        // lines only when they are present.
        if (const auto port = m_connection.port())
            reply.insert(QStringLiteral("port"), *port);
        if (const auto error = m_connection.errorMessage())
            reply.insert(QStringLiteral("error"), *error);
        writeControlMessage(*socket, reply);
    } else if (command == QStringLiteral("devices")) {
        m_pairing.loadPairedDevices();
        writeControlMessage(*socket,
                            { { QStringLiteral("devices"), QJsonArray::fromStringList(m_pairing.pairedDeviceIDs()) } });
    } else if (command == QStringLiteral("unpair")) {
        // A request without a device yields an empty string, which unpair() refuses.
        unpair(socket, request.value(QStringLiteral("device")).toString());
    } else if (command == QStringLiteral("pair")) {
        startPairing(socket);
    } else {
        writeControlMessage(*socket, { { QStringLiteral("error"), QStringLiteral("Unknown command") } });
    }
}

void HostControlServer::startPairing(QLocalSocket* socket)
{
    m_pairing.generateCode();
    // A copy of the digits is kept so that the disconnect handler below can tell whether the
    // current code is still the one shown to this client.
    const QString code = m_pairing.currentCodeDigits();
    writeControlMessage(*socket,
                        { { QStringLiteral("event"), QStringLiteral("code") },
                          { QStringLiteral("code"), code },
                          { QStringLiteral("link"), m_pairing.pairingLink() } });

    // The socket is the context object, so this subscription and the next end when it is destroyed
    // and never write to a deleted socket. If several clients wait, each of them is told.
    connect(&m_pairing, &PairingManager::paired, socket, [socket](const QString& deviceID) {
        writeControlMessage(
            *socket, { { QStringLiteral("event"), QStringLiteral("paired") }, { QStringLiteral("device"), deviceID } });
        // Pushes the event out now instead of when the event loop next gets to write.
        socket->flush();
    });
    connect(&m_pairing, &PairingManager::codeRetiredChanged, socket, [this, socket] {
        if (m_pairing.codeRetired())
            writeControlMessage(*socket, { { QStringLiteral("event"), QStringLiteral("retired") } });
    });
    // The code lives as long as the command that asked for it.
    connect(socket, &QLocalSocket::disconnected, this, [this, code] {
        // If a second pair command has replaced the code meanwhile, the digits differ and the
        // first client's exit leaves the newer code alone.
        if (m_pairing.currentCodeDigits() == code)
            m_pairing.clearCode();
    });
}

void HostControlServer::unpair(QLocalSocket* socket, const QString& deviceID)
{
    m_pairing.loadPairedDevices();
    // Checked before the server is touched, so a mistyped ID disconnects nobody.
    if (deviceID.isEmpty() || !m_pairing.pairedDeviceIDs().contains(deviceID)) {
        writeControlMessage(*socket,
                            { { QStringLiteral("error"), QStringLiteral("No paired device %1").arg(deviceID) } });
        return;
    }
    // Stopping drops every connection, the unpaired phone's included.
    m_connection.stop();
    // Removed between stop() and start(), so the phone cannot come back on its old pairing in the
    // gap between losing its connection and losing the pairing.
    m_pairingStore->removePairing(deviceID);
    m_pairing.notifyPairingsChanged();
    // The callback is optional, and calling an empty std::function would throw.
    if (m_trackEvent)
        m_trackEvent(QStringLiteral("server_device_unpaired"));
    m_connection.start();
    // Sent last, so by the time the command reports success the pairing has been removed and the
    // restart requested.
    writeControlMessage(*socket, { { QStringLiteral("unpaired"), deviceID } });
}

} // namespace tovan
