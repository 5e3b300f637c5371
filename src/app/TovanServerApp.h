#pragma once

#include "server/ConnectionAdmission.h"
#include "shared/TovanConstants.h"

#include <functional>

class QApplication;

namespace tovan {

class DesktopHost;
class UnixSignalWatcher;

// The desktop application: one per user. A second copy asks the running one, over its
// control socket, to bring its window forward and ends with status 0, touching no state;
// where the running one has no window (headless), it shows "Tovan is already running"
// instead. Otherwise the desktop host runs with the windows attached, until the user quits
// or a signal ends it.
class TovanServerApp {
public:
    struct Options {
        quint16 port = TovanConstants::defaultPort;
        ConnectionLimits connectionLimits;
        // Connects the windows to the host; runs before launch, so they see its first
        // requests (the setup on a first run, the dashboard).
        std::function<void(DesktopHost& host)> attachInterface;
    };

    TovanServerApp(QApplication& application, UnixSignalWatcher& signalWatcher, Options options);

    // The process's exit status.
    int run();

private:
    int activateRunningHost(const QString& controlSocketPath);
    void showAlreadyRunningAlert();

    QApplication& m_application;
    UnixSignalWatcher& m_signalWatcher;
    Options m_options;
};

} // namespace tovan
