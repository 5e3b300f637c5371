#pragma once

#include "RelayConfiguration.h"

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace tovan {

// One relay token requested for one pair identifier: up to four POSTs to the token
// endpoint with growing, jittered waits between them. Deletes itself when done. Main thread.
class TokenIssuance : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void(std::optional<QString> token)>;

    struct Request {
        QString baseURL;
        QString issuanceApiKey;
        QSslConfiguration tls;
        QString pairID;
    };

    // `done` runs once, in `context`'s thread and only while `context` exists: with the
    // token, or with nothing after the last failed attempt (or when the issuance is
    // destroyed unfinished).
    TokenIssuance(QNetworkAccessManager& network, Request request, const RelayTimings& timings, QObject* context,
                  Done done, QObject* parent);
    ~TokenIssuance() override;

    void start();

    static constexpr int maxAttempts = 4;

private:
    // A token, or nothing after a failure that was logged.
    std::optional<QString> readReply(QNetworkReply& reply);
    void attempt();
    void onAttemptFailed();
    void finish(std::optional<QString> token);

    QNetworkAccessManager& m_network;
    const Request m_request;
    const RelayTimings m_timings;
    QPointer<QObject> m_context;
    Done m_done;
    int m_attempt = 0;
    std::chrono::milliseconds m_wait;
};

} // namespace tovan
