/*
 * Obtains a token by POSTing JSON to the "/tokens" endpoint, one request in flight at a time.
 * Control runs from start() to attempt(), whose finished reply goes through readReply(): a token
 * leads to finish(), anything else to onAttemptFailed(), which either schedules attempt() again or
 * finishes empty-handed. The callback in m_done doubles as the "not yet answered" flag shared by
 * finish() and the destructor.
 */
#include "TokenIssuance.h"

#include "RelayLogging.h"
#include "RelayMessages.h"
#include "shared/MessageEncoding.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace tovan {

namespace {

// Long error pages would flood the log; the start says what went wrong.
constexpr qsizetype kMaxLoggedBody = 1000;

QString bodyForLog(const QByteArray& body)
{
    if (!body.isValidUtf8())
        return QStringLiteral("<non-utf8>");
    QString text = QString::fromUtf8(body);
    // The limit counts UTF-16 units of the decoded text, not bytes, so a cut text is 1001 units
    // long with its ellipsis.
    if (text.size() > kMaxLoggedBody)
        text = text.left(kMaxLoggedBody) + QChar(0x2026);
    return text;
}

} // namespace

TokenIssuance::TokenIssuance(QNetworkAccessManager& network, Request request, const RelayTimings& timings,
                             QObject* context, Done done, QObject* parent)
    : QObject(parent)
    , m_network(network)
    , m_request(std::move(request))
    , m_timings(timings)
    , m_context(context)
    , m_done(std::move(done))
    , m_wait(timings.issuanceFirstWait)
{
}

TokenIssuance::~TokenIssuance()
{
    // Its owner went away first: the caller still learns that no token came.
    if (m_done && m_context)
        m_done(std::nullopt);
}

void TokenIssuance::start()
{
    qCInfo(lcRelay, "Issuing relay token for pairID: %s", qUtf8Printable(m_request.pairID));
    attempt();
}

void TokenIssuance::attempt()
{
    const QUrl url(m_request.baseURL + QStringLiteral("/tokens"), QUrl::StrictMode);
    if (!url.isValid()) {
        qCWarning(lcRelay, "Invalid token issuance URL: %s/tokens", qUtf8Printable(m_request.baseURL));
        // Taken as a failed attempt like any other, so even here the callback runs from a later
        // timer event, never inside start().
        onAttemptFailed();
        return;
    }
    QNetworkRequest request(url);
    // A stalled request is aborted by Qt and still emits finished, so it ends as a failed attempt
    // instead of leaving the issuance waiting.
    request.setTransferTimeout(int(m_timings.requestTimeout.count()));
    request.setSslConfiguration(m_request.tls);
    request.setRawHeader("Authorization", "Bearer " + m_request.issuanceApiKey.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray body = MessageEncoding::encode(RelayTokenRequest { m_request.pairID }).value_or(QByteArray());

    QNetworkReply* reply = m_network.post(request, body);
    // Owned here, so that an issuance destroyed midway aborts its request.
    reply->setParent(this);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // Deferred because the reply is still emitting its signal; it stays readable below, and
        // replies don't pile up across retries.
        reply->deleteLater();
        if (auto token = readReply(*reply)) {
            qCInfo(lcRelay, "Relay token issued successfully for pairID: %s", qUtf8Printable(m_request.pairID));
            finish(std::move(token));
            return;
        }
        onAttemptFailed();
    });
}

std::optional<QString> TokenIssuance::readReply(QNetworkReply& reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        qCWarning(lcRelay, "Token issuance network error: %s", qUtf8Printable(reply.errorString()));
        return std::nullopt;
    }
    const QByteArray body = reply.readAll();
    if (status.toInt() != 200) {
        qCWarning(lcRelay, "Token issuance failed — HTTP %ld: %s", long(status.toInt()),
                  qUtf8Printable(bodyForLog(body)));
        return std::nullopt;
    }
    const auto response = MessageEncoding::decode<RelayTokenResponse>(body);
    if (!response) {
        qCWarning(lcRelay, "Token issuance network error: %s", qUtf8Printable(response.error()));
        return std::nullopt;
    }
    return response->relayToken;
}

void TokenIssuance::onAttemptFailed()
{
    // m_attempt counts from 0: the fourth failure arrives with 3, and 3 + 1 reaches maxAttempts,
    // so there are at most three waits.
    if (m_attempt + 1 >= maxAttempts) {
        qCWarning(lcRelay, "Failed to issue relay token after %ld attempts for pairID: %s", long(maxAttempts),
                  qUtf8Printable(m_request.pairID));
        finish(std::nullopt);
        return;
    }
    qCWarning(lcRelay, "Token issuance attempt %ld/%ld failed, retrying…", long(m_attempt + 1), long(maxAttempts));
    const auto wait = m_timings.jittered(m_wait);
    ++m_attempt;
    // Doubles the wait without its jitter. With a first wait of 1 s and a maximum of 3 s, the
    // waits before jitter are 1, 2 and 3 s.
    m_wait = std::min(m_wait * 2, m_timings.issuanceMaxWait);
    QTimer::singleShot(wait, this, &TokenIssuance::attempt);
}

void TokenIssuance::finish(std::optional<QString> token)
{
    // Emptied before the call, so the destructor finds nothing left to report and the callback
    // can't run twice.
    Done done = std::exchange(m_done, nullptr);
    if (m_context)
        done(std::move(token));
    deleteLater();
}

} // namespace tovan
