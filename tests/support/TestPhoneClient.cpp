#include "TestPhoneClient.h"

#include <QSslConfiguration>
#include <QTest>

namespace tovan::test {

TestPhoneClient::TestPhoneClient(QObject* parent)
    : QObject(parent)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_socket.setSslConfiguration(tls);
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &TestPhoneClient::onText);
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray& bytes) { onText(QString::fromUtf8(bytes)); });
}

bool TestPhoneClient::connectTo(quint16 port, std::chrono::milliseconds deadline)
{
    return connectTo(QUrl(QStringLiteral("wss://127.0.0.1:%1").arg(port)), deadline);
}

bool TestPhoneClient::connectTo(const QUrl& url, std::chrono::milliseconds deadline)
{
    m_socket.open(url);
    return QTest::qWaitFor([this] { return isConnected(); }, int(deadline.count()));
}

bool TestPhoneClient::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

bool TestPhoneClient::waitForDisconnected(std::chrono::milliseconds deadline)
{
    return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                           int(deadline.count()));
}

void TestPhoneClient::close()
{
    m_socket.close();
}

void TestPhoneClient::sendText(const QByteArray& utf8)
{
    m_socket.sendTextMessage(QString::fromUtf8(utf8));
}

void TestPhoneClient::sendBinary(const QByteArray& bytes)
{
    m_socket.sendBinaryMessage(bytes);
}

std::optional<WrappedMessage> TestPhoneClient::awaitMessage(std::string_view type, std::chrono::milliseconds deadline)
{
    const QString wanted = QString::fromUtf8(type.data(), qsizetype(type.size()));
    std::optional<WrappedMessage> found;
    const auto take = [&] {
        for (auto it = m_inbox.begin(); it != m_inbox.end(); ++it) {
            if (it->type == wanted) {
                found = std::move(*it);
                m_inbox.erase(it);
                return true;
            }
        }
        return false;
    };
    if (!take() && !QTest::qWaitFor(take, int(deadline.count())))
        return std::nullopt;
    return found;
}

void TestPhoneClient::onText(const QString& text)
{
    ++m_receivedCount;
    if (auto message = MessageEncoding::decodeWrapped(text.toUtf8()))
        m_inbox.push_back(std::move(*message));
}

} // namespace tovan::test
