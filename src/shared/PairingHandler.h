#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace tovan {

struct PairingCompletion {
    QString sessionID;
    std::optional<QString> relayToken;
};

// The application's pairing logic as the server sees it. A QObject so the server can
// hold it weakly (QPointer). Completion callbacks run on the main thread.
class PairingHandler : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Whether the code is the one the host currently offers.
    virtual bool verifyPairingCode(const QString& code) = 0;
    // The same, for a phone connecting from `peer` (null through a relay), so that the
    // user can be told where wrong codes come from. Default: verifyPairingCode.
    virtual bool verifyPairingCodeFrom(const QString& code, const QHostAddress& peer)
    {
        Q_UNUSED(peer);
        return verifyPairingCode(code);
    }
    // Whether a code is on display now: a person may be typing it on a phone.
    virtual bool isOfferingCode() const { return false; }
    // Records a completed pairing (its certificate is stored already) and names it.
    virtual void onPairingComplete(const QString& clientDeviceID, const QByteArray& clientCertificateDER,
                                   std::function<void(PairingCompletion)> done)
        = 0;

    // A phone showed the right code, but its pairing could not be stored (`cause` says
    // why); the phone has been told. Default: nothing.
    virtual void onPairingFailed(const QString& clientDeviceID, const QString& cause)
    {
        Q_UNUSED(clientDeviceID);
        Q_UNUSED(cause);
    }

    // A relay token for the device, or nothing when none can be issued. Default: nothing.
    virtual void issueRelayToken(const QString& clientDeviceID, std::function<void(std::optional<QString>)> done)
    {
        Q_UNUSED(clientDeviceID);
        done(std::nullopt);
    }
};

} // namespace tovan
