#pragma once

#include <QLocalSocket>
#include <QObject>
#include <QStringList>

#include <cstdio>

namespace tovan {

struct HostControlReply;

// `tovan-server pair | status | devices | unpair ID`: asks the running host over its
// control socket, prints the answer and finishes with an exit status.
class HostControlClient : public QObject {
    Q_OBJECT

public:
    HostControlClient(QString socketPath, QStringList command, std::FILE* out, std::FILE* err,
                      QObject* parent = nullptr);

    // Starts the exchange; `finished` reports the exit status.
    void run();
    // Ends a waiting `pair` (interrupted by the user): the host clears the code.
    void interrupt();

Q_SIGNALS:
    void finished(int exitStatus);

private:
    void onReadyRead();
    void onMessage(const HostControlReply& message);
    void finish(int exitStatus);
    void print(const QString& text);
    void printError(const QString& text);

    const QString m_socketPath;
    const QStringList m_command;
    std::FILE* const m_out;
    std::FILE* const m_err;
    QLocalSocket m_socket;
    bool m_finished = false;
};

} // namespace tovan
