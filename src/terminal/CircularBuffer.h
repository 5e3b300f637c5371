#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <vector>

namespace tovan {

// The scrollback of one terminal session: keeps the newest `maxBytes` bytes appended since
// the last drain. A true ring, so appending 4 KiB to a full buffer copies 4 KiB, not 64.
// No lock: its owner serialises every call.
class CircularBuffer {
public:
    explicit CircularBuffer(qsizetype maxBytes);

    void append(QByteArrayView bytes);
    // Everything retained, oldest first, as one buffer (none when empty); leaves it empty.
    std::vector<QByteArray> drain();

    qsizetype size() const { return m_size; }
    qsizetype maxBytes() const { return m_maxBytes; }

private:
    const qsizetype m_maxBytes;
    QByteArray m_ring; // allocated on first append; sessions that print nothing cost nothing
    qsizetype m_start = 0;
    qsizetype m_size = 0;
};

} // namespace tovan
