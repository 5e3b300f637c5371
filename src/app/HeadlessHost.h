#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace tovan {

class BonjourAdvertiser;
class CertificateStore;
class ConnectionManager;
class DefaultPairingStore;
class HealthState;
class HostControlServer;
class PairingManager;
class SecureItemStore;
struct XdgDirectories;

// The host without any window: stores, pairing, the server with its advertisement, and
// the control socket for `tovan-server pair | status | devices | unpair`.
class HeadlessHost : public QObject {
    Q_OBJECT

public:
    struct Options {
        quint16 port = 8765;
        QString relayIssuanceApiKey;
    };

    HeadlessHost(const XdgDirectories& directories, Options options, QObject* parent = nullptr);
    ~HeadlessHost() override;

    // Opens the control socket and starts the server. False (with the reason) when the
    // control socket cannot be opened.
    bool start(QString* error);
    void stop();

    ConnectionManager& connectionManager() { return *m_connectionManager; }

    static QString controlSocketPath(const XdgDirectories& directories);

private:
    std::shared_ptr<SecureItemStore> m_items;
    std::shared_ptr<CertificateStore> m_certificates;
    std::shared_ptr<DefaultPairingStore> m_pairingStore;
    HealthState* m_health;
    BonjourAdvertiser* m_advertiser;
    PairingManager* m_pairingManager;
    ConnectionManager* m_connectionManager;
    HostControlServer* m_control;
    QString m_controlSocketPath;
};

} // namespace tovan
