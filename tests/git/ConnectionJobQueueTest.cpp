/*
 * Checks that jobs queued for one connection run one at a time and send their envelopes in order,
 * while other connections are served independently. A gated job blocks inside the queue until the
 * test releases its semaphore, so a test can inspect the transports, forget a connection or drop a
 * transport while a job is known to be running. Waiting goes through QTest::qWaitFor, which keeps
 * the event loop turning so that finished results can be delivered to the recording transports.
 */
#include "git/ConnectionJobQueue.h"
#include "support/RecordingTransport.h"

#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <semaphore>

using namespace tovan;
using test::RecordingTransport;

namespace {

// A job that waits until the test lets it finish, then yields its envelopes.
struct Gate {
    // Starts at zero, so the job's acquire blocks until the test or TearDown releases it.
    std::binary_semaphore open { 0 };
    // Atomic because the job sets it while the test polls it from its own thread.
    std::atomic<bool> started { false };
};

ConnectionJobQueue::Job gatedJob(const std::shared_ptr<Gate>& gate, std::vector<QByteArray> envelopes)
{
    // Capturing the shared pointer by value keeps the gate alive for as long as the job exists,
    // whatever the fixture does.
    return [gate, envelopes] {
        gate->started = true;
        gate->open.acquire();
        return envelopes;
    };
}

ConnectionJobQueue::Job job(std::vector<QByteArray> envelopes, std::atomic<int>* runs = nullptr)
{
    return [envelopes, runs] {
        if (runs)
            ++*runs;
        return envelopes;
    };
}

class ConnectionJobQueueTest : public ::testing::Test {
protected:
    // Gates still closed would keep the queue's destructor waiting.
    void TearDown() override
    {
        for (const auto& gate : gates)
            if (gate->started)
                gate->open.release();
    }

    std::shared_ptr<Gate> gate() { return gates.emplace_back(std::make_shared<Gate>()); }

    std::vector<std::shared_ptr<Gate>> gates;
    std::shared_ptr<RecordingTransport> first = std::make_shared<RecordingTransport>();
    std::shared_ptr<RecordingTransport> second = std::make_shared<RecordingTransport>();
};

TEST_F(ConnectionJobQueueTest, OneConnectionInOrderOthersUnhindered)
{
    auto queue = std::make_unique<ConnectionJobQueue>();
    const auto slow = gate();
    std::atomic<int> laterRuns { 0 };
    queue->enqueue(first, gatedJob(slow, { "reply-1", "status-1" }));
    queue->enqueue(first, job({ "reply-2" }, &laterRuns));
    queue->enqueue(second, job({ "other" }));

    // The other connection is served while the first one's job still runs; the first
    // one's next job has not even started.
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->sent.size() == 1; }, 5000));
    // The slow job is held at its gate, so an empty first transport shows that nothing is sent
    // before a job has returned.
    EXPECT_TRUE(slow->started);
    EXPECT_TRUE(first->sent.empty());
    EXPECT_EQ(laterRuns, 0);

    slow->open.release();
    // Three envelopes are due: two from the gated job and one from the job behind it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->sent.size() == 3; }, 5000));
    EXPECT_EQ(first->sent, (std::vector<QByteArray> { "reply-1", "status-1", "reply-2" }));
}

TEST_F(ConnectionJobQueueTest, ForgottenConnectionGetsNothingMore)
{
    auto queue = std::make_unique<ConnectionJobQueue>();
    const auto slow = gate();
    std::atomic<int> laterRuns { 0 };
    queue->enqueue(first, gatedJob(slow, { "late" }));
    queue->enqueue(first, job({ "never" }, &laterRuns));
    // Forgetting must hit a job that is already running, not one still waiting its turn.
    ASSERT_TRUE(QTest::qWaitFor([&] { return slow->started.load(); }, 5000));

    queue->forget(first->connectionId());
    slow->open.release();
    // Each result comes back through a watcher that goes once it has delivered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue->findChildren<QObject*>().isEmpty(); }, 5000));
    EXPECT_TRUE(first->sent.empty());
    EXPECT_EQ(laterRuns, 0);
}

TEST_F(ConnectionJobQueueTest, TransportThatWentAwayEndsItsQueue)
{
    auto queue = std::make_unique<ConnectionJobQueue>();
    const auto slow = gate();
    std::atomic<int> laterRuns { 0 };
    queue->enqueue(first, gatedJob(slow, { "late" }));
    queue->enqueue(first, job({ "never" }, &laterRuns));
    ASSERT_TRUE(QTest::qWaitFor([&] { return slow->started.load(); }, 5000));
    // Drops the fixture's reference without calling forget, so the queue has to notice by itself
    // that the transport is gone.
    first.reset();
    slow->open.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue->findChildren<QObject*>().isEmpty(); }, 5000));
    EXPECT_EQ(laterRuns, 0);
}

} // namespace
