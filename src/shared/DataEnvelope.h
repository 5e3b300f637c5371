#pragma once

#include "MessageChannel.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <string_view>

// An envelope of the form {"<idKey>":"<identifier>","data":"<bytes>"} written by hand:
// terminal output and port stream data carry every byte a shell prints or a local socket
// delivers, so they fill one exactly sized buffer with table base64 instead of running
// the generic record writer. The result is byte-identical to what
// MessageEncoding::encodeWrapped writes for the same record.
namespace tovan {

class DataEnvelope {
public:
    // `idKey` is the key as it travels (snake case, e.g. "session_id"). The identifier
    // is escaped once; every envelope of the stream is then built from it.
    DataEnvelope(MessageChannel channel, std::string_view type, std::string_view idKey, const QString& id);

    QByteArray encode(QByteArrayView data) const;
    // The size of the envelope for `dataSize` bytes, and the envelope written to `out`
    // (exactly that many bytes), for a caller that puts it straight into its own buffer.
    qsizetype encodedSize(qsizetype dataSize) const;
    void encodeInto(QByteArrayView data, char* out) const;

private:
    // {"channel":"…","type":"…","payload":"
    QByteArray m_envelopeHead;
    // {"<idKey>":"<escaped identifier>","data":"
    QByteArray m_payloadPrefix;
};

} // namespace tovan
