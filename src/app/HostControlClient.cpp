#include "HostControlClient.h"

#include "HostControlServer.h"
#include "TerminalQr.h"
#include "pairing/QrCode.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tovan {

HostControlClient::HostControlClient(QString socketPath, QStringList command, std::FILE* out, std::FILE* err,
                                     QObject* parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
    , m_command(std::move(command))
    , m_out(out)
    , m_err(err)
{
    connect(&m_socket, &QLocalSocket::readyRead, this, &HostControlClient::onReadyRead);
    connect(&m_socket, &QLocalSocket::connected, this, [this] {
        QJsonObject request { { QStringLiteral("command"), m_command.value(0) } };
        if (m_command.value(0) == QStringLiteral("unpair"))
            request.insert(QStringLiteral("device"), m_command.value(1));
        writeControlMessage(m_socket, request);
    });
    connect(&m_socket, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError error) {
        if (m_finished)
            return;
        if (error == QLocalSocket::PeerClosedError) {
            printError(QStringLiteral("Tovan stopped"));
            finish(1);
        } else {
            printError(QStringLiteral("Tovan is not running"));
            finish(1);
        }
    });
}

void HostControlClient::run()
{
    m_socket.connectToServer(m_socketPath);
}

void HostControlClient::interrupt()
{
    m_socket.disconnectFromServer();
    finish(130);
}

void HostControlClient::onReadyRead()
{
    while (m_socket.canReadLine()) {
        const QJsonDocument document = QJsonDocument::fromJson(m_socket.readLine());
        if (document.isObject())
            onMessage(document.object());
    }
}

void HostControlClient::onMessage(const QJsonObject& message)
{
    if (message.contains(QStringLiteral("error"))) {
        printError(message.value(QStringLiteral("error")).toString());
        finish(1);
        return;
    }
    const QString command = m_command.value(0);
    if (command == QStringLiteral("status")) {
        print(QStringLiteral("Status: %1").arg(message.value(QStringLiteral("status")).toString()));
        if (message.contains(QStringLiteral("port")))
            print(QStringLiteral("Port: %1").arg(message.value(QStringLiteral("port")).toInt()));
        print(QStringLiteral("Connected: %1").arg(message.value(QStringLiteral("connectedCount")).toInt()));
        finish(0);
    } else if (command == QStringLiteral("devices")) {
        const QJsonArray devices = message.value(QStringLiteral("devices")).toArray();
        if (devices.isEmpty())
            print(QStringLiteral("No paired devices"));
        for (const auto& device : devices)
            print(device.toString());
        finish(0);
    } else if (command == QStringLiteral("unpair")) {
        print(QStringLiteral("Unpaired %1").arg(message.value(QStringLiteral("unpaired")).toString()));
        finish(0);
    } else if (command == QStringLiteral("pair")) {
        const QString event = message.value(QStringLiteral("event")).toString();
        if (event == QStringLiteral("code")) {
            const QString link = message.value(QStringLiteral("link")).toString();
            print(QStringLiteral("Pairing code: %1").arg(message.value(QStringLiteral("code")).toString()));
            print(QStringLiteral("Pairing link: %1").arg(link));
            if (const auto qr = QrCode::encode(link.toUtf8()))
                print(renderQrForTerminal(*qr));
            print(QStringLiteral("Waiting for a phone to pair (Ctrl+C to cancel)…"));
        } else if (event == QStringLiteral("paired")) {
            print(QStringLiteral("Paired"));
            finish(0);
        } else if (event == QStringLiteral("retired")) {
            printError(QStringLiteral("Too many wrong codes were tried; this code no longer works. "
                                      "Run `tovan-server pair` again for a new one."));
            finish(1);
        }
    }
}

void HostControlClient::finish(int exitStatus)
{
    if (m_finished)
        return;
    m_finished = true;
    m_socket.disconnectFromServer();
    emit finished(exitStatus);
}

void HostControlClient::print(const QString& text)
{
    std::fputs(qUtf8Printable(text + u'\n'), m_out);
    std::fflush(m_out);
}

void HostControlClient::printError(const QString& text)
{
    std::fputs(qUtf8Printable(QStringLiteral("tovan-server: ") + text + u'\n'), m_err);
    std::fflush(m_err);
}

} // namespace tovan
