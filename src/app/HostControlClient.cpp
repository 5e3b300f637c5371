/*
 * Carries one command to the running host over a local socket and turns the JSON lines that come
 * back into terminal text and an exit status. run() connects, the connected handler writes the
 * request, and onReadyRead() hands each decoded line to onMessage(). Most commands end with their
 * first reply, while pair stays connected and prints events until a phone pairs, the user
 * interrupts or the host goes away. Endings go through finish(), whose m_finished flag lets the
 * finished signal out only once.
 */
#include "HostControlClient.h"

#include "TerminalQr.h"
#include "host/HostControlMessages.h"
#include "pairing/QrCode.h"

#include <QTimer>

namespace tovan {

namespace {

QString phones(int count)
{
    return count == 1 ? QStringLiteral("1 phone") : QStringLiteral("%1 phones").arg(count);
}

// "registered for 2 phones", "registering 1 phone; last error: …", "not configured", …
QString relayStatusText(const HostControlReply& status)
{
    const QString state = status.relay.value_or(QString());
    const QString error = status.relayError.value_or(QString());
    if (state == QStringLiteral("notConfigured"))
        return QStringLiteral("not configured");
    if (state == QStringLiteral("unavailable"))
        return QStringLiteral("not available: %1").arg(error);
    if (state == QStringLiteral("stopped"))
        return QStringLiteral("stopped with the server");
    // With 2 tracked phones, 0 registered reads "registering 2 phones", 1 reads "registered for 1
    // of 2 phones" and 2 reads "registered for 2 phones". A missing count is taken as 0.
    const int tracked = status.relayPhones.value_or(0);
    const int registered = status.relayRegistered.value_or(0);
    QString text;
    // Tested first, because 0 registered of 0 tracked would otherwise pass as "registered for 0
    // phones".
    if (tracked == 0)
        text = QStringLiteral("no paired phone to register yet");
    else if (registered == tracked)
        text = QStringLiteral("registered for %1").arg(phones(tracked));
    else if (registered == 0)
        text = QStringLiteral("registering %1").arg(phones(tracked));
    else
        text = QStringLiteral("registered for %1 of %2").arg(registered).arg(phones(tracked));
    // Once every tracked phone is registered, an error still present in the reply is no longer
    // shown.
    if (!error.isEmpty() && registered < tracked)
        text += QStringLiteral("; last error: %1").arg(error);
    return text;
}

} // namespace

HostControlClient::HostControlClient(QString socketPath, QStringList command, std::FILE* out, std::FILE* err,
                                     QObject* parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
    , m_command(std::move(command))
    , m_out(out)
    , m_err(err)
{
    connect(&m_socket, &QLocalSocket::readyRead, this, &HostControlClient::onReadyRead);
    // The request is written on connecting, not in run(), so an attempt that failed and was
    // retried needs no resending.
    connect(&m_socket, &QLocalSocket::connected, this, [this] {
        HostControlRequest request { m_command.value(0), std::nullopt };
        // Only unpair carries an argument. value(1) gives an empty string when the ID is absent,
        // where at(1) would be out of range.
        if (request.command == QStringLiteral("unpair"))
            request.device = m_command.value(1);
        writeControlMessage(m_socket, request);
    });
    connect(&m_socket, &QLocalSocket::errorOccurred, this, &HostControlClient::onError);
}

void HostControlClient::run(std::chrono::milliseconds patience)
{
    // One deadline covers all attempts together. With a patience of 0 it has already expired at
    // the first failure, so nothing is retried.
    m_patience = QDeadlineTimer(patience);
    m_socket.connectToServer(m_socketPath);
}

void HostControlClient::onError(QLocalSocket::LocalSocketError error)
{
    // Errors raised by the disconnect in finish() must not print a second message.
    if (m_finished)
        return;
    // The host closed the connection before a final reply, which for pair means while still
    // waiting for a phone.
    if (error == QLocalSocket::PeerClosedError) {
        printError(QStringLiteral("Tovan stopped"));
        finish(1);
        return;
    }
    // Either no socket file exists yet, or one exists and nobody accepts on it. Both can occur
    // while a host starts; other errors are not retried.
    const bool notListeningYet
        = error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError;
    if (notListeningYet && !m_patience.hasExpired()) {
        // Tries again in 100 ms from the event loop, so a patience of 5 seconds allows roughly 50
        // attempts. The flag is read again because interrupt() may have finished the client during
        // the pause.
        QTimer::singleShot(100, this, [this] {
            if (!m_finished)
                m_socket.connectToServer(m_socketPath);
        });
        return;
    }
    printError(QStringLiteral("Tovan is not running"));
    finish(1);
}

void HostControlClient::interrupt()
{
    // No cancel message is sent: the host acts on the dropped connection itself. 130 is the shell
    // convention for SIGINT, 128 + 2, and is reported whichever signal led here.
    m_socket.disconnectFromServer();
    finish(130);
}

void HostControlClient::onReadyRead()
{
    // One readyRead can bring several lines or part of one. An incomplete line stays buffered
    // until its newline arrives, and a line that does not decode is skipped.
    while (m_socket.canReadLine()) {
        if (const auto message = MessageEncoding::decode<HostControlReply>(m_socket.readLine()))
            onMessage(*message);
    }
}

void HostControlClient::onMessage(const HostControlReply& message)
{
    // A status reply may carry an error beside its status, which describes the server and is
    // printed below. Only an error without a status means that the request failed.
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
        if (message.relay)
            print(QStringLiteral("Relay: %1").arg(relayStatusText(message)));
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
    } else if (command == QStringLiteral("show")) {
        print(QStringLiteral("Tovan is already running: its window is in front now"));
        finish(0);
    } else if (command == QStringLiteral("pair")) {
        const QString event = message.event.value_or(QString());
        if (event == QStringLiteral("code")) {
            // The counter is compared before it is raised, so the first code prints no notice and
            // each later one does.
            if (m_codesShown++ > 0)
                print(QStringLiteral("The code above no longer works: a new one replaced it on display."));
            if (const auto from = message.addresses.value_or(std::vector<QString> {}); !from.empty())
                print(QStringLiteral("Wrong codes came from %1. Someone there may be guessing.")
                          .arg(QStringList(from.begin(), from.end()).join(u", ")));
            const QString link = message.link.value_or(QString());
            print(QStringLiteral("Pairing code: %1").arg(message.code.value_or(QString())));
            print(QStringLiteral("Pairing link: %1").arg(link));
            // If the link cannot be encoded, the QR code is left out and the code and link printed
            // above still serve.
            if (const auto qr = QrCode::encode(link.toUtf8()))
                print(renderQrForTerminal(*qr));
            print(QStringLiteral("Waiting for a phone to pair (Ctrl+C to cancel)…"));
        } else if (event == QStringLiteral("paired")) {
            // Only this event ends pair; an event with another name prints nothing and the wait
            // goes on.
            print(QStringLiteral("Paired"));
            finish(0);
        }
    }
}

void HostControlClient::finish(int exitStatus)
{
    if (m_finished)
        return;
    // Set before disconnecting, so that onError() ignores whatever the disconnect raises.
    m_finished = true;
    m_socket.disconnectFromServer();
    Q_EMIT finished(exitStatus);
}

void HostControlClient::print(const QString& text)
{
    // The flush makes a pairing code appear at once even when the output is a pipe, which stdio
    // would buffer while pair keeps waiting.
    std::fputs(qUtf8Printable(text + u'\n'), m_out);
    std::fflush(m_out);
}

void HostControlClient::printError(const QString& text)
{
    std::fputs(qUtf8Printable(QStringLiteral("tovan-server: ") + text + u'\n'), m_err);
    std::fflush(m_err);
}

} // namespace tovan
