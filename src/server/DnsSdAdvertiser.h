#pragma once

#include "platform/Settings.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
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
    // After a failed publication the next try waits this long, twice as long each time
    // after, up to the longest; the daemon appearing on the bus cuts the wait short.
    std::chrono::milliseconds firstRetryDelay { 5000 };
    std::chrono::milliseconds longestRetryDelay { 300000 };
};

// Keeps the host's listener published by DNS-SD through the Avahi daemon's D-Bus API: one
// entry group carrying one service with the TXT record "version", "hostname", "port" and
// "instance". Each publication holds its own bus connection, because Avahi frees a group
// when its connection closes: a host that crashes unpublishes itself.
//
// From start() until stop() it keeps trying: a name taken on the network is replaced by
// the next free one ("Name #2"); without a bus or a daemon it says so once, tries again
// with growing waits and publishes as soon as the daemon appears. What is true now is in
// isPublished, publishedName and problem. Lives on the main thread.
class DnsSdAdvertiser : public QObject {
    Q_OBJECT
    // Between start() and stop().
    Q_PROPERTY(bool isAdvertising READ isAdvertising NOTIFY isAdvertisingChanged)
    // 0 while absent.
    Q_PROPERTY(int port READ portNumber NOTIFY portChanged)
    // Avahi reports the service established.
    Q_PROPERTY(bool isPublished READ isPublished NOTIFY publicationChanged)
    Q_PROPERTY(QString publishedName READ publishedName NOTIFY publicationChanged)
    // Why the service is not published; empty while published or before the first answer.
    Q_PROPERTY(QString problem READ problem NOTIFY publicationChanged)

public:
    using Options = DnsSdAdvertiserOptions;

    // Settings suffix of the instance identifier.
    static constexpr QStringView instanceIdentifierKey = u".serverInstanceID";
    static constexpr QStringView fallbackHostName = u"tovan-server";

    DnsSdAdvertiser(QString serviceType, QString serviceName, QString domain, Settings settings, Options options = {},
                    QObject* parent = nullptr);
    ~DnsSdAdvertiser() override;

    // Publishes the service on `port` and keeps it published. Ignored while advertising, so
    // a port change needs a stop() first. Outcomes are reported after this returns.
    void start(int port);
    // Unpublishes and stops trying.
    void stop();

    bool isAdvertising() const { return m_isAdvertising; }
    std::optional<int> port() const { return m_port; }
    int portNumber() const { return m_port.value_or(0); }
    bool isPublished() const { return m_isPublished; }
    const QString& publishedName() const { return m_publishedName; }
    const QString& problem() const { return m_problem; }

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

Q_SIGNALS:
    void isAdvertisingChanged(bool isAdvertising);
    void portChanged();
    void publicationChanged();
    // Avahi reports the service established.
    void published();
    // One try failed (another follows by itself).
    void publishFailed(const QString& description);

private:
    void publish();
    void onPublicationFailed(const QString& description);
    void scheduleRetry();
    void watchForDaemon();
    void retirePublication();
    void setAdvertising(bool advertising);
    void setPort(std::optional<int> port);
    void setPublication(bool published, const QString& name, const QString& problem);

    const QString m_serviceType;
    const QString m_serviceName;
    const QString m_domain;
    Settings m_settings;
    const Options m_options;

    QPointer<detail::AvahiPublication> m_publication;
    QTimer m_retry;
    std::chrono::milliseconds m_nextRetryDelay;
    std::optional<QDBusConnection> m_watchBus;
    QString m_watchBusName;
    QPointer<QDBusServiceWatcher> m_daemonWatcher;
    bool m_isAdvertising = false;
    std::optional<int> m_port;
    bool m_isPublished = false;
    QString m_publishedName;
    QString m_problem;
};

} // namespace tovan
