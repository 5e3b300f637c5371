#include "HostControlClient.h"

#include "TerminalQr.h"
#include "host/HostControlMessages.h"
#include "pairing/QrCode.h"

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
        HostControlRequest request { m_command.value(0), std::nullopt };
        if (request.command == QStringLiteral("unpair"))
            request.device = m_command.value(1);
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
        if (const auto message = MessageEncoding::decode<HostControlReply>(m_socket.readLine()))
            onMessage(*message);
    }
}

void HostControlClient::onMessage(const HostControlReply& message)
{
    if (message.error && !message.status) {
        printError(*message.error);
        finish(1);
        return;
    }
    const QString command = m_command.value(0);
    if (command == QStringLiteral("status")) {
        print(QStringLiteral("Status: %1").arg(message.status.value_or(QString())));
        if (message.port)
            print(QStringLiteral("Port: %1").arg(*message.port));
        print(QStringLiteral("Connected: %1").arg(message.connectedCount.value_or(0)));
        if (message.advertisement)
            print(QStringLiteral("DNS-SD: %1").arg(*message.advertisement));
        if (message.error)
            print(QStringLiteral("Error: %1").arg(*message.error));
        finish(0);
    } else if (command == QStringLiteral("devices")) {
        const auto devices = message.devices.value_or(std::vector<QString> {});
        if (devices.empty())
            print(QStringLiteral("No paired devices"));
        for (const QString& device : devices)
            print(device);
        finish(0);
    } else if (command == QStringLiteral("unpair")) {
        print(QStringLiteral("Unpaired %1").arg(message.unpaired.value_or(QString())));
        finish(0);
    } else if (command == QStringLiteral("pair")) {
        const QString event = message.event.value_or(QString());
        if (event == QStringLiteral("code")) {
            const QString link = message.link.value_or(QString());
            print(QStringLiteral("Pairing code: %1").arg(message.code.value_or(QString())));
            print(QStringLiteral("Pairing link: %1").arg(link));
            if (const auto qr = QrCode::encode(link.toUtf8()))
                print(renderQrForTerminal(*qr));
            print(QStringLiteral("Waiting for a phone to pair (Ctrl+C to cancel)…"));
        } else if (event == QStringLiteral("paired")) {
            print(QStringLiteral("Paired"));
            finish(0);
        } else if (event == QStringLiteral("retired")) {
            const auto addresses = message.addresses.value_or(std::vector<QString> {});
            const QString from = addresses.empty()
                ? QString()
                : QStringLiteral(" from %1").arg(QStringList(addresses.begin(), addresses.end()).join(u", "));
            printError(QStringLiteral("Too many wrong codes were tried%1; this code no longer works. "
                                      "Someone there may be guessing. Run `tovan-server pair` again for a new one.")
                           .arg(from));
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
    Q_EMIT finished(exitStatus);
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
