#pragma once

#include "shared/Result.h"

#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

namespace tovan {

// How long the relay client waits for what. The defaults are the production values;
// tests shorten them.
struct RelayTimings {
    // Token issuance: four attempts, the waits between them doubling from the first.
    std::chrono::milliseconds issuanceFirstWait { 1000 };
    std::chrono::milliseconds issuanceMaxWait { 8000 };
    std::chrono::milliseconds requestTimeout { 60000 };
    // Registration: the wait after a lost connection doubles from the first up to the
    // longest; it starts again from the first once the relay confirms a registration.
    std::chrono::milliseconds reconnectFirstWait { 1000 };
    std::chrono::milliseconds maxBackoff { 60000 };
    std::chrono::milliseconds connectTimeout { 60000 };
    // A registration connection is pinged this often. It is dropped (and made again) when
    // nothing at all was heard from the relay for the silence timeout, or when output to
    // it waited without moving for the drain timeout: a relay (or a path to it) that died
    // without closing must not keep a phone's programs waiting.
    std::chrono::milliseconds pingInterval { 25000 };
    std::chrono::milliseconds silenceTimeout { 60000 };
    std::chrono::milliseconds drainTimeout { 20000 };
    // Turns each nominal wait above into the one waited. Empty: the nominal wait times a
    // factor drawn uniformly from [0.75, 1.25], so that hosts which lost the relay together
    // do not all come back at once.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds nominal)> jitter;

    std::chrono::milliseconds jittered(std::chrono::milliseconds nominal) const;
};

// Where the relay service is and how to reach it. Deployment configuration: nothing here
// is built into the program.
struct RelayConfiguration {
    // Authorises token issuance. Empty: the host has no relay.
    QString issuanceApiKey;
    // HTTPS base URL; tokens are issued at its "/tokens".
    QString baseURL;
    // WebSocket (wss) base URL; registrations connect to its "/register".
    QString webSocketURL;
    // A PEM file of certificates trusted for the relay besides the system's (a self-hosted
    // or test relay). The relay's certificate is always verified.
    QString caFile;
    RelayTimings timings;
};

// A configuration checked and ready for use.
struct RelayEndpoints {
    // Without a trailing slash, so that "/tokens" can be appended.
    QString baseURL;
    QUrl registrationURL;
    // System certificates plus those of the CA file; peers are verified.
    QSslConfiguration tls;
};

// Fails with a sentence naming the setting when a URL is missing, is not https (wss), or
// the CA file holds no readable certificate: the issuance key and the tokens must never
// travel unencrypted or to a peer that was not verified.
Result<RelayEndpoints> resolveRelayEndpoints(const RelayConfiguration& configuration);

} // namespace tovan
