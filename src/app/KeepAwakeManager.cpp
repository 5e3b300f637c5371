/*
 * Derives the sleep hold from two inputs, the setting and the server's status: a change of either
 * runs update(), which decides afresh from both.
 */
#include "KeepAwakeManager.h"

#include "platform/SleepInhibitor.h"

namespace tovan {

KeepAwakeManager::KeepAwakeManager(ConnectionManager* connectionManager, SleepInhibitor* inhibitor, bool keepAwake,
                                   QObject* parent)
    : QObject(parent)
    , m_connectionManager(connectionManager)
    , m_inhibitor(inhibitor)
    , m_keepAwake(keepAwake)
{
    connect(connectionManager, &ConnectionManager::statusChanged, this, &KeepAwakeManager::update);
    // Applies the state at construction, since the signal reports only later changes.
    update();
}

KeepAwakeManager::~KeepAwakeManager()
{
    if (m_inhibitor)
        m_inhibitor->release();
}

void KeepAwakeManager::setKeepAwake(bool keepAwake)
{
    m_keepAwake = keepAwake;
    update();
}

void KeepAwakeManager::update()
{
    // Either QPointer turns null when its object is destroyed.
    if (!m_inhibitor || !m_connectionManager)
        return;
    if (m_keepAwake && m_connectionManager->status() == ConnectionManager::Status::advertising)
        m_inhibitor->acquire();
    else
        m_inhibitor->release();
}

} // namespace tovan
