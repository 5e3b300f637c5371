#include "TransportPacer.h"

namespace tovan {

TransportPacer::TransportPacer(const TransportPtr& transport, Settings settings, std::function<void()> resume,
                               QObject* parent)
    : QObject(parent)
    , m_transport(transport)
    , m_connectionId(transport ? transport->connectionId() : 0)
    , m_pauseAt(settings.pauseAt)
    , m_resume(std::move(resume))
{
    m_recheck.setInterval(settings.recheck);
    connect(&m_recheck, &QTimer::timeout, this, &TransportPacer::check);
    if (transport)
        m_bytesWritten = transport->onBytesWritten(this, [this] {
            if (m_waiting)
                check();
        });
}

TransportPacer::~TransportPacer()
{
    QObject::disconnect(m_bytesWritten);
}

bool TransportPacer::congested() const
{
    const TransportPtr transport = m_transport.lock();
    return transport && transport->pendingBytes() >= m_pauseAt;
}

void TransportPacer::waitForDrain()
{
    m_waiting = true;
    if (!m_recheck.isActive())
        m_recheck.start();
}

void TransportPacer::check()
{
    if (!m_waiting || congested())
        return;
    m_waiting = false;
    m_recheck.stop();
    m_resume();
}

} // namespace tovan
