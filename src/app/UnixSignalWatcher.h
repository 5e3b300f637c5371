#pragma once

#include <QObject>

#include <initializer_list>

class QSocketNotifier;

namespace tovan {

// Delivers SIGINT/SIGTERM-style signals on the event loop through a signalfd, so the
// handler may do anything a slot may.
class UnixSignalWatcher : public QObject {
    Q_OBJECT

public:
    // Call first thing in main(), before any thread starts: blocked signals are inherited
    // by every thread created later, so only the signalfd sees them.
    static void blockForProcess(std::initializer_list<int> signalList);

    UnixSignalWatcher(std::initializer_list<int> signalList, QObject* parent = nullptr);
    ~UnixSignalWatcher() override;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void readSignals();

    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace tovan
