#pragma once

#include "DataEnvelope.h"
#include "TerminalMessages.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The "terminal_output" envelope written by hand (see DataEnvelope). Byte-identical to
//   MessageEncoding::encodeWrapped(MessageChannel::terminal, TerminalType::output,
//                                  TerminalOutputPayload { sessionId, data })
namespace tovan {

class TerminalOutputEnvelope : public DataEnvelope {
public:
    explicit TerminalOutputEnvelope(const QString& sessionId)
        : DataEnvelope(MessageChannel::terminal, TerminalType::output, "session_id", sessionId)
    {
    }
};

inline QByteArray encodeTerminalOutput(const QString& sessionId, QByteArrayView data)
{
    return TerminalOutputEnvelope(sessionId).encode(data);
}

} // namespace tovan
