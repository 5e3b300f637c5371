#include "CircularBuffer.h"

#include <algorithm>
#include <cstring>

namespace tovan {

CircularBuffer::CircularBuffer(qsizetype maxBytes)
    : m_maxBytes(std::max<qsizetype>(maxBytes, 0))
{
}

void CircularBuffer::append(QByteArrayView bytes)
{
    if (bytes.isEmpty() || m_maxBytes == 0)
        return;
    if (m_ring.isEmpty())
        m_ring = QByteArray(m_maxBytes, Qt::Uninitialized);

    // Only the newest maxBytes of a large append can survive.
    if (bytes.size() >= m_maxBytes) {
        std::memcpy(m_ring.data(), bytes.data() + bytes.size() - m_maxBytes, static_cast<std::size_t>(m_maxBytes));
        m_start = 0;
        m_size = m_maxBytes;
        return;
    }

    const qsizetype end = (m_start + m_size) % m_maxBytes;
    const qsizetype first = std::min(bytes.size(), m_maxBytes - end);
    std::memcpy(m_ring.data() + end, bytes.data(), static_cast<std::size_t>(first));
    std::memcpy(m_ring.data(), bytes.data() + first, static_cast<std::size_t>(bytes.size() - first));

    m_size += bytes.size();
    if (m_size > m_maxBytes) {
        m_start = (m_start + m_size - m_maxBytes) % m_maxBytes;
        m_size = m_maxBytes;
    }
}

std::vector<QByteArray> CircularBuffer::drain()
{
    std::vector<QByteArray> chunks;
    if (m_size == 0)
        return chunks;
    QByteArray out(m_size, Qt::Uninitialized);
    const qsizetype first = std::min(m_size, m_maxBytes - m_start);
    std::memcpy(out.data(), m_ring.constData() + m_start, static_cast<std::size_t>(first));
    std::memcpy(out.data() + first, m_ring.constData(), static_cast<std::size_t>(m_size - first));
    m_start = 0;
    m_size = 0;
    chunks.push_back(std::move(out));
    return chunks;
}

} // namespace tovan
