#include "ConnectionJobQueue.h"

#include "shared/BackgroundTask.h"

namespace tovan {

namespace {
// At most one job per connection runs at a time, so this bounds the threads by the number
// of connections with work in flight; it only has to be out of the way.
constexpr int kMaxThreads = 128;
} // namespace

ConnectionJobQueue::ConnectionJobQueue(QObject* parent)
    : QObject(parent)
{
    m_pool.setMaxThreadCount(kMaxThreads);
}

ConnectionJobQueue::~ConnectionJobQueue()
{
    m_pool.waitForDone();
}

void ConnectionJobQueue::enqueue(const TransportPtr& transport, Job job)
{
    if (!transport)
        return;
    const auto id = transport->connectionId();
    auto [it, created] = m_queues.try_emplace(id);
    it->second.waiting.push_back(std::move(job));
    if (created) {
        it->second.transport = transport;
        it->second.serial = ++m_nextSerial;
        startNext(id);
    }
}

void ConnectionJobQueue::forget(std::uint64_t connectionId)
{
    m_queues.erase(connectionId);
}

// The front job is the one running; it stays in `waiting` until its envelopes are sent.
void ConnectionJobQueue::startNext(std::uint64_t connectionId)
{
    const Queue& queue = m_queues.at(connectionId);
    runInBackground(&m_pool, this, queue.waiting.front(),
                    [this, connectionId, serial = queue.serial](const std::vector<QByteArray>& envelopes) {
                        finished(connectionId, serial, envelopes);
                    });
}

void ConnectionJobQueue::finished(std::uint64_t connectionId, std::uint64_t serial,
                                  const std::vector<QByteArray>& envelopes)
{
    const auto it = m_queues.find(connectionId);
    if (it == m_queues.end() || it->second.serial != serial)
        return;
    Queue& queue = it->second;
    const TransportPtr transport = queue.transport.lock();
    if (!transport) {
        m_queues.erase(it);
        return;
    }
    for (const QByteArray& envelope : envelopes)
        transport->send(envelope);
    queue.waiting.pop_front();
    // An idle connection keeps no entry, so one that is never forgotten (a relay
    // transport that simply goes away) leaves nothing behind.
    if (queue.waiting.empty())
        m_queues.erase(it);
    else
        startNext(connectionId);
}

} // namespace tovan
