#include "InterfaceTest.h"

#include "shared/ControlMessages.h"

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

namespace tovan::test {

namespace {

ConnectionManager::Options connectionOptions()
{
    ConnectionManager::Options options;
    options.port = 0;
    // Wrong codes are tried in a row here: short waits between them.
    options.server.pairingGuessDelays = { std::chrono::milliseconds(20), std::chrono::milliseconds(160) };
    return options;
}

} // namespace

InterfaceTest::InterfaceTest()
    : settings(trust.folder.filePath(u"settings.ini"_s))
    , agentBackends(agentHost())
    , health(agentBackends)
    // Nothing answers on this bus: the server runs whether or not it is published.
    , advertiser(u"_tovan._tcp"_s, u"Test Host"_s, u"local."_s, settings,
                 { u"unix:path=/nonexistent/tovan-test-bus"_s, {} })
    , pairing(trust.store, u"localhost"_s, 8765)
    , connection(trust.store, &advertiser, connectionOptions())
{
    connection.setPairingHandler(&pairing);
}

InterfaceTest::~InterfaceTest()
{
    connection.stop();
}

AgentHostEnvironment InterfaceTest::agentHost() const
{
    QProcessEnvironment environment;
    environment.insert(u"HOME"_s, home.path());
    environment.insert(u"PATH"_s, u"/usr/bin:/bin"_s);
    return { environment, home.filePath(u"root"_s) };
}

void InterfaceTest::installClaude(const QByteArray& body)
{
    const QString path = home.filePath(u".local/bin/claude"_s);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\n" + body);
    file.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool InterfaceTest::startServer()
{
    connection.start();
    return waitForStatus(ConnectionManager::Status::advertising);
}

bool InterfaceTest::waitForStatus(ConnectionManager::Status status)
{
    return QTest::qWaitFor([&] { return connection.status() == status; }, 10000);
}

std::unique_ptr<TestPhoneClient> InterfaceTest::connectPhone()
{
    auto phone = std::make_unique<TestPhoneClient>();
    EXPECT_TRUE(phone->connectTo(quint16(connection.portNumber())));
    return phone;
}

bool InterfaceTest::tryCode(TestPhoneClient& phone, const QString& code, const QString& deviceID)
{
    phone.send(MessageChannel::control, ControlType::pairingRequest, PairingRequest { code, deviceID });
    const auto response = phone.awaitRecord<PairingResponse>(ControlType::pairingResponse);
    return response && response->success;
}

bool InterfaceTest::pairPhone(const QString& code, const QString& deviceID)
{
    auto phone = connectPhone();
    if (!tryCode(*phone, code, deviceID))
        return false;
    phone->send(MessageChannel::control, ControlType::pairingCertificateExchange,
                PairingCertificateExchange { "phone-certificate" });
    return phone->awaitRecord<PairingComplete>(ControlType::pairingComplete).has_value();
}

void InterfaceTest::storePairing(const QString& deviceID)
{
    ASSERT_TRUE(trust.store->storeClientCertificate(deviceID, "phone-certificate"));
}

InterfaceAnalytics InterfaceTest::analytics()
{
    return { [this](const QString& event, const QVariantMap& properties) { events.emplace_back(event, properties); },
             [this](const QString& screen) { screens.append(screen); } };
}

QMessageBox* waitForMessageBox(QWidget* window, const QString& objectName)
{
    QMessageBox* box = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            box = window->findChild<QMessageBox*>(objectName);
            return box && box->isVisible();
        },
        5000);
    return shown ? box : nullptr;
}

void press(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == text) {
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
}

} // namespace tovan::test
