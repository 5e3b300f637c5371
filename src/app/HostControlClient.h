#pragma once

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <cstdio>

namespace tovan {

struct HostControlReply;

// `tovan-server pair | status | devices | unpair ID`, and "show" for a second launch of the
// desktop application: asks the running host over its control socket, prints the answer
// and finishes with an exit status.
class HostControlClient : public QObject {
    Q_OBJECT

public:
    HostControlClient(QString socketPath, QStringList command, std::FILE* out, std::FILE* err,
                      QObject* parent = nullptr);

    // Starts the exchange; `finished` reports the exit status. A host that is not listening
    // yet is tried again until `patience` has passed (a host that is still starting).
    void run(std::chrono::milliseconds patience = std::chrono::milliseconds(0));
    // Ends a waiting `pair` (interrupted by the user): the host clears the code.
    void interrupt();

Q_SIGNALS:
    void finished(int exitStatus);

private:
    void onReadyRead();
    void onError(QLocalSocket::LocalSocketError error);
    void onMessage(const HostControlReply& message);
    void finish(int exitStatus);
    void print(const QString& text);
    void printError(const QString& text);

    const QString m_socketPath;
    const QStringList m_command;
    std::FILE* const m_out;
    std::FILE* const m_err;
    QLocalSocket m_socket;
    QDeadlineTimer m_patience;
    bool m_finished = false;
    // pair: how many codes the host has shown so far.
    int m_codesShown = 0;
};

} // namespace tovan
