#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVersionNumber>

class QNetworkAccessManager;
class QNetworkReply;

namespace tovan {

// Where this copy of the program came from, and so how it is updated when there is no feed:
// through the package manager, or by building a newer source.
enum class InstalledFrom { package, source };
// A program under /usr was installed by the package manager; anywhere else (a build folder,
// ~/.local/bin) it was built from source.
InstalledFrom installedFrom(const QString& executablePath);

// Software updates for a host that Linux packages usually update: when a feed URL is
// configured, reads a JSON feed ({"version": "1.2.0", "url": "https://…"}) and tells
// whether a newer version is out and where to get it. Nothing is downloaded or run.
// Without a feed it does nothing and says so once. Main thread.
class UpdateChecker : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool configured READ isConfigured CONSTANT)
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                   setAutomaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged)
    // Empty until a check found a newer version.
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY updateFound)
    Q_PROPERTY(QUrl availableVersionURL READ availableVersionURL NOTIFY updateFound)

public:
    // How a check ended. `detail` of checkFinished: the network's error when unreachable,
    // what was wrong with the feed when unreadable, otherwise empty.
    enum class CheckOutcome { upToDate, updateAvailable, notConfigured, unreachable, unreadable };
    Q_ENUM(CheckOutcome)

    UpdateChecker(QUrl feedURL, QVersionNumber currentVersion, QObject* parent = nullptr);
    ~UpdateChecker() override;

    bool isConfigured() const { return m_feedURL.isValid() && !m_feedURL.isEmpty(); }
    const QUrl& feedURL() const { return m_feedURL; }
    bool automaticallyChecksForUpdates() const { return m_automatic; }
    void setAutomaticallyChecksForUpdates(bool automatic);
    QString availableVersion() const { return m_availableVersion; }
    QUrl availableVersionURL() const { return m_availableVersionURL; }

    // Begins the daily automatic checks, when they are on.
    void startUpdater();
    void checkForUpdatesInBackground();
    // A check the user asked for: its outcome is always reported (checkFinished).
    void checkForUpdates();

Q_SIGNALS:
    void automaticallyChecksForUpdatesChanged();
    void updateFound(const QString& version, const QUrl& url);
    // After a check the user asked for: whether a newer version exists, or why the check failed.
    void checkFinished(tovan::UpdateChecker::CheckOutcome outcome, const QString& detail);

private:
    void check(bool userInitiated);
    void onReply(QNetworkReply* reply, bool userInitiated);

    const QUrl m_feedURL;
    const QVersionNumber m_currentVersion;
    bool m_automatic = false;
    bool m_started = false;
    bool m_toldNotConfigured = false;
    QTimer m_dailyCheck;
    QNetworkAccessManager* m_network = nullptr;
    QString m_availableVersion;
    QUrl m_availableVersionURL;
};

} // namespace tovan
