#pragma once

#include "platform/Settings.h"

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcDnsSd)

namespace tovan {

namespace detail {
class AvahiPublication;
}

struct DnsSdAdvertiserOptions {
    // D-Bus address of the bus the Avahi daemon is on; empty means the system bus.
    QString busAddress;
    // Replaces the local host name lookup (Avahi's host name, else the system's); an empty
    // result means the computer has none.
    std::function<QString()> localHostName;
};

// Publishes the host's listener by DNS-SD through the Avahi daemon's D-Bus API: one entry
// group carrying one service with the TXT record "version", "hostname", "port" and
// "instance". Each publication holds its own bus connection, because Avahi frees a group
// when its connection closes: a host that crashes unpublishes itself.
//
// Publication completes asynchronously: published() when Avahi reports the group
// established, otherwise a publish failure (logged, reported through onPublishFailure and
// publishFailed, never retried here). Lives on the main thread.
class DnsSdAdvertiser : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isAdvertising READ isAdvertising NOTIFY isAdvertisingChanged)
    // 0 while absent.
    Q_PROPERTY(int port READ portNumber NOTIFY portChanged)

public:
    using Options = DnsSdAdvertiserOptions;
    using PublishFailureHandler = std::function<void(const QString& description)>;

    // Settings suffix of the instance identifier.
    static constexpr QStringView instanceIdentifierKey = u".serverInstanceID";
    static constexpr QStringView fallbackHostName = u"tovan-server";

    DnsSdAdvertiser(QString serviceType, QString serviceName, QString domain, Settings settings, Options options = {},
                    QObject* parent = nullptr);
    ~DnsSdAdvertiser() override;

    // Publishes the service on `port`. Ignored while advertising, so a port change needs a
    // stop() first. Failures, even immediate ones, are reported after this returns.
    void start(int port);
    // Unpublishes; isAdvertising becomes false and port absent.
    void stop();

    void setOnPublishFailure(PublishFailureHandler handler) { m_onPublishFailure = std::move(handler); }

    bool isAdvertising() const { return m_isAdvertising; }
    std::optional<int> port() const { return m_port; }
    int portNumber() const { return m_port.value_or(0); }

    const QString& serviceType() const { return m_serviceType; }
    const QString& serviceName() const { return m_serviceName; }
    const QString& domain() const { return m_domain; }

    // The computer's name for the service: PRETTY_HOSTNAME from machine-info when set, else
    // `hostName` (the system's host name when absent), else "Tovan Server".
    static QString computerName(const QString& machineInfoPath = QStringLiteral("/etc/machine-info"),
                                std::optional<QString> hostName = std::nullopt);

    // The stored instance identifier; when missing or empty a new upper-case UUID is stored
    // and returned.
    static QString instanceIdentifier(Settings& settings);

signals:
    void isAdvertisingChanged(bool isAdvertising);
    void portChanged();
    // Avahi reports the service established.
    void published();
    void publishFailed(const QString& description);

private:
    void onPublicationFailed(const QString& description);
    void retirePublication();
    void setAdvertising(bool advertising);
    void setPort(std::optional<int> port);

    const QString m_serviceType;
    const QString m_serviceName;
    const QString m_domain;
    Settings m_settings;
    const Options m_options;

    QPointer<detail::AvahiPublication> m_publication;
    PublishFailureHandler m_onPublishFailure;
    bool m_isAdvertising = false;
    std::optional<int> m_port;
};

} // namespace tovan
