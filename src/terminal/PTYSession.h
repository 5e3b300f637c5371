#pragma once

#include "CircularBuffer.h"
#include "PTYTypes.h"
#include "ShellLauncher.h"
#include "TerminalModelFeed.h"
#include "shared/MessageTransport.h"
#include "shared/TerminalOutputEnvelope.h"
#include "shared/UniqueFd.h"

#include <QByteArrayView>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <vector>

namespace tovan {

// One live shell: its pseudo-terminal master, its scrollback, the model of its terminal and
// the transport its output goes to. Lives on the thread that owns the sockets, so output is
// read, buffered and sent there; the model gets a copy, fed on the model thread.
// Owned by PTYManager.
class PTYSession : public QObject {
    Q_OBJECT

public:
    // Reading pauses while the transport holds this much unsent output.
    static constexpr qint64 kPauseAtPendingBytes = 64 * 1024;
    // A read takes what the terminal has, up to this: when the shell writes faster than the
    // host sends, a few large reads cost the kernel far less than many of 4 KiB.
    static constexpr qsizetype kReadSize = 65536;
    static constexpr int kMaxReadsPerWake = 64;

    PTYSession(QString sessionId, QString clientID, LaunchedShell shell, const TransportPtr& connection,
               SessionEndedCallback onSessionEnded, std::shared_ptr<TerminalModelFeed> model,
               QObject* parent = nullptr);
    ~PTYSession() override;

    const QString& sessionId() const { return m_sessionId; }
    const QString& clientID() const { return m_clientID; }
    pid_t processId() const { return m_pid; }
    TransportPtr connection() const { return m_connection.lock(); }
    const SessionEndedCallback& onSessionEnded() const { return m_onSessionEnded; }

    // Input the shell has not taken yet is held up to this much per session.
    static constexpr qsizetype kMaxPendingInput = 8 * 1024 * 1024;

    // Writes all of `data`, in order after earlier input: what the terminal does not take
    // now is written as it takes more. False (nothing of it written) when it would hold
    // more than kMaxPendingInput unwritten.
    bool writeInput(QByteArrayView data);
    void resize(quint16 cols, quint16 rows);
    // Sends output to `connection` from now on and hands back what brings a fresh terminal
    // to the session's screen: the raw output while all of it since the start fits the
    // scrollback and no phone resumed yet, otherwise a repaint from the model. Empties the
    // scrollback either way.
    std::vector<QByteArray> attach(const TransportPtr& connection);
    // SIGTERM to the shell's process group.
    void terminate();

    // How often a paused session looks at its transport when no notification comes.
    void setCongestionRecheckInterval(std::chrono::milliseconds interval) { m_congestionCheck.setInterval(interval); }

Q_SIGNALS:
    // The shell side has hung up; the master is already closed. The receiver removes the
    // session (with deleteLater: this is emitted from the session's own read handler).
    void hungUp();

private:
    void readAvailable();
    void readBurst(TransportPtr& sentTo);
    void writePending();
    void hangUp();
    void watchTransport(const TransportPtr& connection);
    bool congested() const;
    void updateReading();

    const QString m_sessionId;
    const QString m_clientID;
    const pid_t m_pid;
    UniqueFd m_master;
    QSocketNotifier m_notifier; // after m_master: unregistered before the descriptor closes
    QSocketNotifier m_writable;
    QByteArray m_pendingInput; // written from m_pendingInputOffset on
    qsizetype m_pendingInputOffset = 0;
    CircularBuffer m_scrollback { kMaxScrollbackBytes };
    qint64 m_outputBytes = 0; // since the start
    bool m_resumed = false;
    const std::shared_ptr<TerminalModelFeed> m_model;
    // Hands small amounts of output to the model a little later, in one go.
    QTimer m_modelHandOver;
    const TerminalOutputEnvelope m_envelope;
    WeakTransportPtr m_connection;
    QMetaObject::Connection m_bytesWritten;
    // Backs the transport's notification up while paused: a transport that goes away or
    // drops its queue without writing never sends one.
    QTimer m_congestionCheck;
    const SessionEndedCallback m_onSessionEnded;
};

} // namespace tovan
