#pragma once

#include "shared/MessageTransport.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace tovan {

// Paces a stream's reading to its phone: reading pauses while the transport holds
// `pauseAt` bytes or more that have not reached the network, and resumes once it drains,
// so a phone that reads slowly slows the local socket down instead of growing memory.
class TransportPacer : public QObject {
    Q_OBJECT

public:
    struct Settings {
        qint64 pauseAt = 64 * 1024;
        // How often a paused stream looks at its transport when no notification comes (a
        // transport that goes away or drops its queue without writing sends none).
        std::chrono::milliseconds recheck { 100 };
    };

    // `resume` runs once the transport drains after waitForDrain().
    TransportPacer(const TransportPtr& transport, Settings settings, std::function<void()> resume,
                   QObject* parent = nullptr);
    ~TransportPacer() override;

    TransportPtr transport() const { return m_transport.lock(); }
    std::uint64_t connectionId() const { return m_connectionId; }
    bool congested() const;
    // Reading has stopped: call `resume` when the transport has room again.
    void waitForDrain();

private:
    void check();

    const WeakTransportPtr m_transport;
    const std::uint64_t m_connectionId;
    const qint64 m_pauseAt;
    const std::function<void()> m_resume;
    QMetaObject::Connection m_bytesWritten;
    QTimer m_recheck;
    bool m_waiting = false;
};

} // namespace tovan
