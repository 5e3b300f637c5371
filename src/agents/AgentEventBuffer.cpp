#include "AgentEventBuffer.h"

namespace tovan {

namespace {

bool replacesLast(AgentEventType next, AgentEventType last)
{
    return next == last && (next == AgentEventType::assistantText || next == AgentEventType::thinking);
}

// The streamed text an event holds, when it is a piece to append to.
QString* partialText(AgentEventPayload& event)
{
    if (auto* text = std::get_if<AssistantTextPayload>(&event.value); text && text->isPartial)
        return &text->text;
    if (auto* thinking = std::get_if<ThinkingPayload>(&event.value); thinking && thinking->isPartial)
        return &thinking->text;
    return nullptr;
}

} // namespace

AgentEventBuffer::AgentEventBuffer(std::size_t capacity)
    : m_capacity(capacity)
{
}

std::uint64_t AgentEventBuffer::add(AgentEventPayload event)
{
    const std::lock_guard lock(m_mutex);
    ++m_sequence;
    // A stream of pieces keeps one slot: a resuming phone gets the text so far once. It
    // grows in place, so a long answer costs its length, not its length times its pieces.
    if (!m_events.empty() && replacesLast(event.eventType(), m_events.back().eventType())) {
        QString* last = partialText(m_events.back());
        const QString* next = partialText(event);
        if (last && next)
            *last += *next;
        else
            m_events.back() = std::move(event);
        return m_sequence;
    }
    m_events.push_back(std::move(event));
    while (m_events.size() > m_capacity)
        m_events.pop_front();
    return m_sequence;
}

AgentEventBuffer::Contents AgentEventBuffer::contents() const
{
    const std::lock_guard lock(m_mutex);
    return { std::vector<AgentEventPayload>(m_events.begin(), m_events.end()), m_sequence };
}

void AgentEventBuffer::restore(std::vector<AgentEventPayload> events)
{
    const std::lock_guard lock(m_mutex);
    m_events.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    while (m_events.size() > m_capacity)
        m_events.pop_front();
}

} // namespace tovan
