#pragma once

#include "shared/UniqueFd.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

namespace tovan {

// Tells when the computer's addresses or links change (a router advertises a new prefix,
// Wi-Fi joins another network, an interface goes up or down): the kernel's routing socket
// reports each change, and a burst of them comes out as one changed(). Without that socket
// (a sandbox that forbids it) isWatching() is false and nothing fires. Main thread.
class AddressWatcher : public QObject {
    Q_OBJECT

public:
    explicit AddressWatcher(QObject* parent = nullptr);
    ~AddressWatcher() override;

    bool isWatching() const { return m_notifier != nullptr; }

Q_SIGNALS:
    void changed();

private:
    void onReadable();

    UniqueFd m_socket;
    std::unique_ptr<QSocketNotifier> m_notifier;
    // Changes come in bursts (an address, its route, its flags): one look after they settle.
    QTimer m_settle;
};

} // namespace tovan
