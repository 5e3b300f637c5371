#pragma once

#include "shared/PairingHandler.h"
#include "shared/PairingStoreProtocol.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace tovan::test {

// A paired-device store in memory. While `unreadable`, pairingKnown cannot tell and
// writes fail, as a store on a failing disk does.
class FakePairingStore : public PairingStoreProtocol {
public:
    // Waiting releases the mutex, so the setters and the other calls still work during a hold. A
    // held lookup is counted, and reads m_unreadable, only once it is let go.
    std::optional<bool> pairingKnown(const QString& id) override
    {
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [this] { return !m_holdLookups; });
        ++m_lookups;
        if (m_unreadable)
            return std::nullopt;
        return m_certificates.contains(id);
    }
    // Does not wait during a hold. Storing for a known id replaces its certificate.
    Result<void> storeClientCertificate(const QString& id, const QByteArray& certificate) override
    {
        std::lock_guard lock(m_mutex);
        if (m_unreadable)
            return Error { QStringLiteral("disk I/O error") };
        m_certificates[id] = certificate;
        return {};
    }
    // Does not look at m_unreadable: tokens can be read even while lookups fail.
    std::optional<QString> storedRelayToken(const QString& id) override
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_relayTokens.find(id);
        return it == m_relayTokens.end() ? std::nullopt : std::optional<QString>(it->second);
    }

    // While held, lookups wait: the handshake stays undecided.
    void holdLookups(bool hold)
    {
        {
            std::lock_guard lock(m_mutex);
            m_holdLookups = hold;
        }
        // Notified after the lock is released, so woken threads need not wait for this one; all of
        // them are woken, as several lookups may be held.
        m_released.notify_all();
    }
    void setUnreadable(bool unreadable)
    {
        std::lock_guard lock(m_mutex);
        m_unreadable = unreadable;
    }
    void setRelayToken(const QString& id, const QString& token)
    {
        std::lock_guard lock(m_mutex);
        m_relayTokens[id] = token;
    }
    // Returns a copy, which stays valid while other threads store.
    std::map<QString, QByteArray> certificates()
    {
        std::lock_guard lock(m_mutex);
        return m_certificates;
    }
    int lookups()
    {
        std::lock_guard lock(m_mutex);
        return m_lookups;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_holdLookups = false;
    bool m_unreadable = false;
    int m_lookups = 0;
    std::map<QString, QByteArray> m_certificates;
    std::map<QString, QString> m_relayTokens;
};

// Pairing logic with one fixed code and an optional relay token to hand out.
class FakePairingHandler : public PairingHandler {
public:
    explicit FakePairingHandler(QString code)
        : m_code(std::move(code))
    {
    }

    bool verifyPairingCode(const QString& code) override { return code == m_code; }
    bool isOfferingCode() const override { return offeringCode; }
    // The id is recorded before `done` runs, so the callback already finds it in `completed`. Each
    // call makes a fresh upper-case UUID.
    void onPairingComplete(const QString& id, const QByteArray&, std::function<void(PairingCompletion)> done) override
    {
        completed.push_back(id);
        done(PairingCompletion { QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), std::nullopt });
    }
    // Hands out whatever `relayToken` holds at the time of the call; unset, the callback gets
    // nothing.
    void issueRelayToken(const QString& id, std::function<void(std::optional<QString>)> done) override
    {
        tokenRequests.push_back(id);
        done(relayToken);
    }

    bool offeringCode = false;
    std::optional<QString> relayToken;
    std::vector<QString> completed;
    std::vector<QString> tokenRequests;

private:
    QString m_code;
};

} // namespace tovan::test
