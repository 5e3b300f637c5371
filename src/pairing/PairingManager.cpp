/*
 * Runs pairing on the host: it puts a code on display as digits, link and QR image, checks the
 * codes phones send, and withdraws the code once a pairing succeeds or fails. Wrong codes are
 * counted against the displayed code, which is replaced when the limit is reached. It also mirrors
 * the trust store's device list for observers and obtains relay tokens, merging simultaneous
 * requests for one device. State is changed before its signal is emitted, so slots read the new
 * value.
 */
#include "PairingManager.h"

#include "QrCode.h"
#include "TrustStore.h"

#include "relay/RelayClient.h"
#include "shared/BackgroundTask.h"
#include "shared/LogRedaction.h"
#include "shared/UuidText.h"

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcPairing, "Pairing")

namespace tovan {

namespace {

// An address as a person would write it down; phones through the relay have none.
QString addressForPeople(const QHostAddress& peer)
{
    // verifyPairingCode passes a null address, which is how a phone without one ends up here.
    if (peer.isNull())
        return QStringLiteral("the relay");
    bool isIpv4 = false;
    // Also succeeds for an IPv4 address in mapped IPv6 form, so ::ffff:a.b.c.d is shown as a.b.c.d
    // and one phone is not listed under two spellings.
    const quint32 ipv4 = peer.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4).toString() : peer.toString();
}

constexpr int kQrScale = 10;

} // namespace

PairingManager::PairingManager(std::shared_ptr<TrustStore> store, QString host, int port, TrackEvent trackEvent,
                               Options options, QObject* parent)
    : PairingHandler(parent)
    , m_store(std::move(store))
    , m_trackEvent(std::move(trackEvent))
    , m_options(options)
    , m_host(std::move(host))
    , m_port(port)
{
}

PairingManager::~PairingManager() = default;

// Contains code, host and port, so a change to one of them makes the QR image outdated;
// generateCode, rotateCode and updateEndpoint therefore end in makeQrImage.
QString PairingManager::pairingLink() const
{
    if (!m_currentCode)
        return {};
    return QStringLiteral("tovan://pair?code=%1&host=%2&port=%3").arg(m_currentCode->digits(), m_host).arg(m_port);
}

void PairingManager::generateCode()
{
    m_currentCode = PairingCode::generate();
    m_wrongCodes = 0;
    if (!m_wrongCodeSources.isEmpty()) {
        m_wrongCodeSources.clear();
        Q_EMIT guessingAddressesChanged();
    }
    setPairingFailure(QString());
    Q_EMIT currentCodeChanged();
    if (!m_isPairing) {
        m_isPairing = true;
        Q_EMIT isPairingChanged();
    }
    // The old image encodes the previous code, so it is taken down at once; the new one follows
    // when the background render is done.
    if (!m_qrImage.isNull()) {
        m_qrImage = QImage();
        Q_EMIT qrImageChanged();
    }
    track("server_pairing_generated");
    makeQrImage();
}

void PairingManager::clearCode()
{
    const bool hadCode = m_currentCode.has_value();
    m_currentCode.reset();
    if (hadCode)
        Q_EMIT currentCodeChanged();
    if (!m_qrImage.isNull()) {
        m_qrImage = QImage();
        Q_EMIT qrImageChanged();
    }
    if (m_isPairing) {
        m_isPairing = false;
        Q_EMIT isPairingChanged();
    }
}

// Neither generateCode nor clearCode touches this flag; it stays set from onPairingComplete until
// this call.
void PairingManager::resetAfterPairing()
{
    if (m_justPaired) {
        m_justPaired = false;
        Q_EMIT justPairedChanged();
    }
}

void PairingManager::updateEndpoint(const QString& host, int port)
{
    m_host = host;
    m_port = port;
    makeQrImage();
}

void PairingManager::makeQrImage()
{
    if (!m_currentCode)
        return;
    const quint64 generation = ++m_qrGenerationID;
    // Built here and captured by value, so the background work reads no member that could change
    // meanwhile.
    const QByteArray link = pairingLink().toUtf8();
    runInBackground(
        this,
        [link] {
            const auto code = QrCode::encode(link);
            return code ? code->render(kQrScale) : QImage();
        },
        [this, generation](const QImage& image) {
            // Only the newest generation is shown; an older render finishing late is dropped.
            if (generation != m_qrGenerationID)
                return;
            m_qrImage = image;
            Q_EMIT qrImageChanged();
        });
}

bool PairingManager::verify(const QString& code) const
{
    // Without a current code no input matches, not even an empty one.
    return m_currentCode && PairingCode::numericCharacters(code) == m_currentCode->digits();
}

bool PairingManager::verifyPairingCode(const QString& code)
{
    return verifyPairingCodeFrom(code, QHostAddress());
}

bool PairingManager::verifyPairingCodeFrom(const QString& code, const QHostAddress& peer)
{
    if (!m_currentCode)
        return false;
    // A right code neither uses up the code nor resets the count; the code stays until
    // onPairingComplete or onPairingFailed clears it.
    if (verify(code))
        return true;
    const QString source = addressForPeople(peer);
    if (!m_wrongCodeSources.contains(source)) {
        m_wrongCodeSources.append(source);
        Q_EMIT guessingAddressesChanged();
    }
    // Six digits are a million guesses: only a few hundred may be tried against one code.
    if (++m_wrongCodes >= m_options.wrongCodesPerCode) {
        qCWarning(lcPairing, "%d wrong pairing codes from %s — a new code is on display", m_wrongCodes,
                  qUtf8Printable(m_wrongCodeSources.join(QStringLiteral(", "))));
        rotateCode();
    }
    return false;
}

// Unlike generateCode, keeps the list of wrong-code sources and any failure text, and pairing
// stays switched on throughout.
void PairingManager::rotateCode()
{
    m_currentCode = PairingCode::generate();
    m_wrongCodes = 0;
    Q_EMIT currentCodeChanged();
    if (!m_qrImage.isNull()) {
        m_qrImage = QImage();
        Q_EMIT qrImageChanged();
    }
    makeQrImage();
}

// Another attempt needs generateCode, which also clears the cause shown here.
void PairingManager::onPairingFailed(const QString& clientDeviceID, const QString& cause)
{
    Q_UNUSED(clientDeviceID);
    clearCode();
    setPairingFailure(cause);
}

void PairingManager::setPairingFailure(const QString& cause)
{
    if (m_pairingFailure == cause)
        return;
    m_pairingFailure = cause;
    Q_EMIT pairingFailureChanged();
}

void PairingManager::onPairingComplete(const QString& clientDeviceID, const QByteArray& clientCertificateDER,
                                       std::function<void(PairingCompletion)> done)
{
    Q_UNUSED(clientCertificateDER);
    // Set before clearCode, so a slot that sees the code disappear can already tell success from a
    // withdrawn code.
    if (!m_justPaired) {
        m_justPaired = true;
        Q_EMIT justPairedChanged();
    }
    clearCode();
    // The certificate is not stored here: the list comes from the trust store, so the new phone
    // shows up only if the store already holds it. Reloading before paired() lets slots of that
    // signal see the new list.
    loadPairedDevices();
    track("server_pairing_completed");
    Q_EMIT paired(clientDeviceID);
    // Canonical upper case, like every other identifier the phone sees.
    done(PairingCompletion { newUuidText(), std::nullopt });
}

void PairingManager::setRelayClient(RelayClient* client)
{
    m_relayClient = client;
}

void PairingManager::issueRelayToken(const QString& clientDeviceID, std::function<void(std::optional<QString>)> done)
{
    // A request for this device is already under way, so the caller just waits for its result:
    // three overlapping calls make one issueToken call and get the same token.
    if (const auto pending = m_pendingRelayTokens.find(clientDeviceID); pending != m_pendingRelayTokens.end()) {
        pending->second.push_back(std::move(done));
        return;
    }
    const QString pairID = newUuidText();
    if (!m_relayClient) {
        done(std::nullopt);
        return;
    }
    // Entered before the request is sent, so the reply finds its waiting callers even if it comes
    // at once.
    m_pendingRelayTokens[clientDeviceID].push_back(std::move(done));
    m_relayClient->issueToken(pairID, this, [this, clientDeviceID, pairID](std::optional<QString> token) {
        onRelayTokenIssued(clientDeviceID, pairID, std::move(token));
    });
}

void PairingManager::onRelayTokenIssued(const QString& clientDeviceID, const QString& pairID,
                                        std::optional<QString> token)
{
    // Taken out before the callbacks run: one that asks for a token again then starts a new
    // request instead of growing the list being walked.
    const auto node = m_pendingRelayTokens.extract(clientDeviceID);
    if (token) {
        // Only a token the host keeps is registered and handed out: one stored for a device
        // that was unpaired meanwhile would lead nowhere.
        if (const auto stored = m_store->storeRelayCredentials(clientDeviceID, pairID, *token); !stored) {
            qCWarning(lcPairing, "Relay token for device %s not stored: %s",
                      qUtf8Printable(redactedForLog(clientDeviceID)), qUtf8Printable(stored.error()));
            // The waiting callers then get no value, the same as when no token was issued.
            token.reset();
        } else if (m_relayClient) {
            m_relayClient->registerAdditionalToken(*token);
        }
    }
    if (node.empty())
        return;
    for (const auto& done : node.mapped())
        done(token);
}

void PairingManager::notifyPairingsChanged()
{
    loadPairedDevices();
}

void PairingManager::loadPairedDevices()
{
    auto ids = m_store->pairedDeviceIDs();
    // On failure the last known list and the loaded flag stay as they were.
    if (!ids) {
        qCWarning(lcPairing, "Paired devices not reloaded: %s", qUtf8Printable(ids.error()));
        return;
    }
    setPairedDeviceIDs(*ids, true);
}

Result<void> PairingManager::unpair(const QString& clientDeviceID)
{
    // A failed removal returns its error before the list is reloaded or the event tracked.
    auto removed = m_store->removePairing(clientDeviceID);
    if (!removed)
        return removed;
    qCInfo(lcPairing, "Unpaired phone %s", qUtf8Printable(redactedForLog(clientDeviceID)));
    notifyPairingsChanged();
    track("server_device_unpaired");
    return {};
}

void PairingManager::setPairedDeviceIDs(const QStringList& ids, bool loaded)
{
    // The list is set before the loaded flag, so whoever reacts to the flag finds the list in
    // place.
    if (m_pairedDeviceIDs != ids) {
        m_pairedDeviceIDs = ids;
        Q_EMIT pairedDeviceIDsChanged();
    }
    if (m_isDeviceListLoaded != loaded) {
        m_isDeviceListLoaded = loaded;
        Q_EMIT isDeviceListLoadedChanged();
    }
}

void PairingManager::track(const char* event)
{
    if (m_trackEvent)
        m_trackEvent(QString::fromLatin1(event));
}

} // namespace tovan
