#pragma once

#include "shared/AgentMessages.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tovan {

// The recent events of one agent session, kept for a phone that resumes it: at most
// `capacity`, the oldest dropped first, and a stream of text pieces in one slot that
// holds the text so far. Every event added gets the next sequence number, so that what
// was replayed from here is told from what is still on its way.
//
// Written by the reader of the session's run on the output thread and by the session's
// owner on the main thread; every member may be called from any thread.
class AgentEventBuffer {
public:
    explicit AgentEventBuffer(std::size_t capacity);

    // The number of the event added (the sequence number of the last one).
    std::uint64_t add(AgentEventPayload event);

    struct Contents {
        std::vector<AgentEventPayload> events;
        // The number of the last event added so far; 0 before the first.
        std::uint64_t lastSequence = 0;
    };
    Contents contents() const;

    // Starts again from `events` (kept across a restart of the host), oldest first.
    void restore(std::vector<AgentEventPayload> events);

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<AgentEventPayload> m_events;
    std::uint64_t m_sequence = 0;
};

} // namespace tovan
