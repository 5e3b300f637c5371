/*
 * Fetches a small JSON feed and compares its version with the running one. startUpdater() and the
 * daily timer lead to background checks, checkForUpdates() to one the user asked for; both go
 * through check() and onReply(), carrying userInitiated along. Either kind emits updateFound for a
 * newer version, but only a user's check emits checkFinished, on success and failure alike.
 */
#include "UpdateChecker.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <boost/json.hpp>

#include <chrono>

Q_LOGGING_CATEGORY(lcUpdates, "Updates")

using namespace std::chrono_literals;

namespace tovan {

namespace {

constexpr qint64 kMaxFeedSize = 64 * 1024;

// A missing or non-string field gives an empty string; for the version that ends as an unreadable
// feed.
QString stringField(const boost::json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string())
        return {};
    const auto& text = value->get_string();
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace

InstalledFrom installedFrom(const QString& executablePath)
{
    // The closing slash keeps a path such as /usrdata/bin from matching.
    return executablePath.startsWith(QStringLiteral("/usr/")) ? InstalledFrom::package : InstalledFrom::source;
}

UpdateChecker::UpdateChecker(QUrl feedURL, QVersionNumber currentVersion, QObject* parent)
    : QObject(parent)
    , m_feedURL(std::move(feedURL))
    , m_currentVersion(std::move(currentVersion))
{
    m_dailyCheck.setInterval(24h);
    connect(&m_dailyCheck, &QTimer::timeout, this, &UpdateChecker::checkForUpdatesInBackground);
}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::setAutomaticallyChecksForUpdates(bool automatic)
{
    if (m_automatic == automatic)
        return;
    m_automatic = automatic;
    // Switching on after startUpdater() starts only the timer, so the first check comes 24 hours
    // later; when switched on before it, startUpdater() checks at once.
    if (!automatic)
        m_dailyCheck.stop();
    else if (m_started && isConfigured())
        m_dailyCheck.start();
    Q_EMIT automaticallyChecksForUpdatesChanged();
}

void UpdateChecker::startUpdater()
{
    m_started = true;
    if (m_automatic && isConfigured() && !m_dailyCheck.isActive()) {
        m_dailyCheck.start();
        checkForUpdatesInBackground();
    }
}

void UpdateChecker::checkForUpdatesInBackground()
{
    check(false);
}

void UpdateChecker::checkForUpdates()
{
    check(true);
}

void UpdateChecker::check(bool userInitiated)
{
    if (!isConfigured()) {
        if (!m_toldNotConfigured || userInitiated)
            qCInfo(lcUpdates, "No update feed is configured: updates come with the system's packages");
        m_toldNotConfigured = true;
        if (userInitiated)
            Q_EMIT checkFinished(CheckOutcome::notConfigured, QString());
        return;
    }
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(m_feedURL);
    request.setTransferTimeout(30000);
    QNetworkReply* reply = m_network->get(request);
    // The flag is captured per request, so overlapping background and user checks each report in
    // their own way.
    connect(reply, &QNetworkReply::finished, this, [this, reply, userInitiated] { onReply(reply, userInitiated); });
}

void UpdateChecker::onReply(QNetworkReply* reply, bool userInitiated)
{
    reply->deleteLater();
    const auto fail = [&](CheckOutcome outcome, const QString& message) {
        qCWarning(lcUpdates, "Update check failed: %s", qUtf8Printable(message));
        if (userInitiated)
            Q_EMIT checkFinished(outcome, message);
    };
    if (reply->error() != QNetworkReply::NoError)
        return fail(CheckOutcome::unreachable, reply->errorString());
    // One byte past the limit is enough to tell an oversized feed: 65536 bytes pass, 65537 are
    // refused.
    const QByteArray body = reply->read(kMaxFeedSize + 1);
    if (body.size() > kMaxFeedSize)
        return fail(CheckOutcome::unreadable, QStringLiteral("the update feed is too large"));

    boost::system::error_code parseError;
    const boost::json::value feed
        = boost::json::parse(std::string_view(body.constData(), size_t(body.size())), parseError);
    const QVersionNumber version = parseError || !feed.is_object()
        ? QVersionNumber()
        : QVersionNumber::fromString(stringField(feed.get_object(), "version"));
    // After a parse error the feed is a JSON null, so no separate test of parseError is needed
    // here.
    const QUrl url = feed.is_object() ? QUrl(stringField(feed.get_object(), "url")) : QUrl();
    if (version.isNull())
        return fail(CheckOutcome::unreadable, QStringLiteral("the update feed names no version"));

    // Compared number by number, so 1.10.0 is newer than 1.9.0.
    const bool newer = version > m_currentVersion;
    if (newer) {
        // toString() leaves out any suffix: a feed naming 1.3.0-beta is shown as 1.3.0.
        m_availableVersion = version.toString();
        m_availableVersionURL = url;
        qCInfo(lcUpdates, "Version %s is available", qUtf8Printable(m_availableVersion));
        Q_EMIT updateFound(m_availableVersion, m_availableVersionURL);
    } else {
        qCDebug(lcUpdates, "This is the newest version");
    }
    if (userInitiated)
        Q_EMIT checkFinished(newer ? CheckOutcome::updateAvailable : CheckOutcome::upToDate, QString());
}

} // namespace tovan
