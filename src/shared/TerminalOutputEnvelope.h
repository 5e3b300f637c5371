#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The "terminal_output" envelope written by hand: every byte a shell prints goes through
// it, so it fills one exactly sized buffer with table base64 instead of running the
// generic record writer. The result is byte-identical to
//   MessageEncoding::encodeWrapped(MessageChannel::terminal, TerminalType::output,
//                                  TerminalOutputPayload { sessionId, data })
namespace tovan {

class TerminalOutputEnvelope {
public:
    // Escapes the identifier once; a session then builds all its envelopes from it.
    explicit TerminalOutputEnvelope(const QString& sessionId);

    QByteArray encode(QByteArrayView data) const;

private:
    // {"session_id":"<escaped identifier>","data":"
    QByteArray m_payloadPrefix;
};

QByteArray encodeTerminalOutput(const QString& sessionId, QByteArrayView data);

} // namespace tovan
