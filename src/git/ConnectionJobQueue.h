#pragma once

#include "shared/MessageTransport.h"

#include <QByteArray>
#include <QObject>
#include <QThreadPool>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace tovan {

// Runs the blocking work of requests off the main thread while every connection still
// sees its replies in the order of its requests. Jobs of one connection run one after the
// other on a pool of this queue's own, each producing the envelopes to send (a reply, and
// maybe a second message); the next job starts once those have gone out. Connections do
// not wait for each other: one whose job hangs delays only itself.
//
// Lives on the main thread; envelopes are sent from there. Destroying the queue waits for
// the jobs that are running, so their work must end on its own (see GitManager's stop).
class ConnectionJobQueue : public QObject {
    Q_OBJECT

public:
    // Envelopes to send, in order; runs on a pool thread, must not touch the queue's owner.
    using Job = std::function<std::vector<QByteArray>()>;

    explicit ConnectionJobQueue(QObject* parent = nullptr);
    ~ConnectionJobQueue() override;

    void enqueue(const TransportPtr& transport, Job job);

    // The connection is gone: its waiting jobs are dropped, and the results of the one
    // running are not sent.
    void forget(std::uint64_t connectionId);

private:
    struct Queue {
        WeakTransportPtr transport;
        std::deque<Job> waiting;
        // Tells a late result apart from one of a queue that was forgotten and made anew.
        std::uint64_t serial = 0;
    };

    void startNext(std::uint64_t connectionId);
    void finished(std::uint64_t connectionId, std::uint64_t serial, const std::vector<QByteArray>& envelopes);

    std::map<std::uint64_t, Queue> m_queues;
    std::uint64_t m_nextSerial = 0;
    QThreadPool m_pool;
};

} // namespace tovan
