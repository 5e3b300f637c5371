/*
 * Packs a session identifier and raw terminal bytes into one length-prefixed frame, and unpacks it
 * again with the bounds checked first.
 */
#include "TerminalEncoding.h"

#include <QStringDecoder>
#include <QtEndian>

namespace tovan::TerminalEncoding {

QByteArray encode(const QString& sessionId, QByteArrayView payload)
{
    const QByteArray id = sessionId.toUtf8();
    QByteArray frame(4, Qt::Uninitialized);
    // For the identifier "abc" these bytes are 00 00 00 03; the length counts UTF-8 bytes, not
    // characters.
    qToBigEndian<quint32>(static_cast<quint32>(id.size()), frame.data());
    frame.append(id);
    frame.append(payload);
    return frame;
}

std::optional<Frame> decode(QByteArrayView frame)
{
    if (frame.size() < 4)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(frame.data());
    // The sum is made in 64 bits so that a large length cannot wrap and pass. An empty payload is
    // valid.
    if (length > maxSessionIdLength || static_cast<quint64>(frame.size()) < 4ull + length)
        return std::nullopt;
    const QByteArrayView idBytes = frame.sliced(4, length);
    // ConvertInitialBom: a leading U+FEFF belongs to the identifier; the default drops it.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString id = utf8.decode(idBytes);
    if (utf8.hasError())
        return std::nullopt;
    return Frame { std::move(id), frame.sliced(4 + length).toByteArray() };
}

} // namespace tovan::TerminalEncoding
