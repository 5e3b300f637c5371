/*
 * Sets up the core objects for the interface tests, plays the phone and the claude program for
 * them, and helps with message boxes and layout. A test that needs a phone calls startServer
 * first, since connectPhone uses the port the running server got; tryCode and pairPhone build on
 * that connection. The waits keep the event loop running, which server, phone and windows need to
 * make progress.
 */
#include "InterfaceTest.h"

#include "gui/InterfaceWidgets.h"
#include "shared/ControlMessages.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QScrollBar>

using namespace Qt::StringLiterals;

namespace tovan::test {

namespace {

// Port 0 gives each server a free port, so tests do not collide with each other or with a running
// host.
ConnectionManager::Options connectionOptions()
{
    ConnectionManager::Options options;
    options.port = 0;
    // Wrong codes are tried in a row here: short waits between them.
    options.server.pairingGuessDelays = { std::chrono::milliseconds(20), std::chrono::milliseconds(160) };
    return options;
}

} // namespace

// The members are built in the order the class declares them, and some need earlier ones: settings
// lies in the trust store's folder, agentHost() reads home, and connection takes the address of
// advertiser. Keep that order when adding members.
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

// Stops the server while the pairing manager and the advertiser it points to still exist; the
// members are destroyed only after this body.
InterfaceTest::~InterfaceTest()
{
    connection.stop();
}

// Begins with an empty environment, not the machine's, so the developer's own HOME and PATH do not
// decide which agent programs are found.
AgentHostEnvironment InterfaceTest::agentHost() const
{
    QProcessEnvironment environment;
    environment.insert(u"HOME"_s, home.path());
    environment.insert(u"PATH"_s, u"/usr/bin:/bin"_s);
    return { environment, home.filePath(u"root"_s) };
}

// The body follows the shell line and must bring its own line ends. Calling this again replaces
// the script.
void InterfaceTest::installClaude(const QByteArray& body)
{
    const QString path = home.filePath(u".local/bin/claude"_s);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\n" + body);
    // Closed before anyone runs it: the content must be on disk, and Linux refuses to run a file
    // that is still open for writing.
    file.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// start() returns before the server is ready, so success means reaching the advertising status
// within 10 seconds.
bool InterfaceTest::startServer()
{
    connection.start();
    return waitForStatus(ConnectionManager::Status::advertising);
}

bool InterfaceTest::waitForStatus(ConnectionManager::Status status)
{
    return QTest::qWaitFor([&] { return connection.status() == status; }, 10000);
}

// A failed connection is recorded as a test failure, but the client is still returned, so callers
// never get null.
std::unique_ptr<TestPhoneClient> InterfaceTest::connectPhone()
{
    auto phone = std::make_unique<TestPhoneClient>();
    EXPECT_TRUE(phone->connectTo(quint16(connection.portNumber())));
    return phone;
}

// A refusal and a missing answer both give false.
bool InterfaceTest::tryCode(TestPhoneClient& phone, const QString& code, const QString& deviceID)
{
    phone.send(MessageChannel::control, ControlType::pairingRequest, PairingRequest { code, deviceID });
    const auto response = phone.awaitRecord<PairingResponse>(ControlType::pairingResponse);
    return response && response->success;
}

// Takes the steps in the order of the protocol: the code, then the phone's certificate, then the
// host's word that pairing is complete. A refused code ends it before any certificate is sent. The
// phone is local, so its client is gone on return.
bool InterfaceTest::pairPhone(const QString& code, const QString& deviceID)
{
    auto phone = connectPhone();
    if (!tryCode(*phone, code, deviceID))
        return false;
    phone->send(MessageChannel::control, ControlType::pairingCertificateExchange,
                PairingCertificateExchange { "phone-certificate" });
    return phone->awaitRecord<PairingComplete>(ControlType::pairingComplete).has_value();
}

// Writes past the pairing manager, straight into the store. Call loadPairedDevices() afterwards
// where the manager's list matters.
void InterfaceTest::storePairing(const QString& deviceID)
{
    ASSERT_TRUE(trust.store->storeClientCertificate(deviceID, "phone-certificate"));
}

// The callbacks keep a pointer to the fixture, so a window that uses them must not outlive it.
InterfaceAnalytics InterfaceTest::analytics()
{
    return { [this](const QString& event, const QVariantMap& properties) { events.emplace_back(event, properties); },
             [this](const QString& screen) { screens.append(screen); } };
}

// Looks the box up anew on each try, as it may not exist yet at the first. Gives null after 5
// seconds, so callers assert before they press.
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

// The text must match exactly, the ellipsis included where a button has one. Returns right after
// the click, because that may close the box, and its buttons should not be touched afterwards.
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

// Two passes: first the scroll areas as a whole, then each visible label and button. The window
// must be shown and laid out before, as hidden widgets are skipped.
QStringList clippings(const QWidget& window)
{
    QStringList problems;
    for (const VerticalScrollArea* area : window.findChildren<VerticalScrollArea*>()) {
        if (!area->isVisible())
            continue;
        if (area->horizontalScrollBar()->isVisible())
            problems << u"a horizontal scroll bar"_s;
        if (area->widget()->width() > area->viewport()->width())
            problems
                << u"content %1 wide in a view %2 wide"_s.arg(area->widget()->width()).arg(area->viewport()->width());
    }
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        // Leaves out dialogs and whatever they contain: they may be children of this window but
        // have their own edges.
        if (!widget->isVisible() || widget->isWindow() || !widget->window() || widget->window() != &window)
            continue;
        const auto* label = qobject_cast<const QLabel*>(widget);
        const auto* button = qobject_cast<const QAbstractButton*>(widget);
        if (!label && !button)
            continue;
        const QString name = label ? label->text() : button->text();
        // Inside what is shown of it: the window, and each scroll area's view.
        QRect shown = window.rect();
        for (const QWidget* up = widget->parentWidget(); up && up != &window; up = up->parentWidget())
            if (const auto* area = qobject_cast<const VerticalScrollArea*>(up))
                shown = shown.intersected(QRect(area->viewport()->mapTo(&window, QPoint()), area->viewport()->size()));
        // For example, a view at 10 that is 380 wide shows 10..389. A label at 300 that is 100
        // wide spans 300..399 and is reported, even if the window itself is wider.
        const QRect at(widget->mapTo(&window, QPoint()), widget->size());
        // Only the side edges count; what is below the view scrolls into it.
        if (at.left() < shown.left() || at.right() > shown.right())
            problems << u"\"%1\" reaches past the side: %2..%3 in %4..%5"_s.arg(name)
                            .arg(at.left())
                            .arg(at.right())
                            .arg(shown.left())
                            .arg(shown.right());
        // A widget can lie fully inside the view and still be squeezed: 80 wide with a minimum
        // hint of 95 is reported here, though its edges pass the check above.
        if (widget->width() < widget->minimumSizeHint().width())
            problems << u"\"%1\" is %2 wide but needs %3"_s.arg(name)
                            .arg(widget->width())
                            .arg(widget->minimumSizeHint().width());
    }
    return problems;
}

} // namespace tovan::test
