#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// A compact binary frame for terminal data, offered to peers:
// 4-byte big-endian identifier length, the UTF-8 identifier, then the data bytes.
namespace tovan::TerminalEncoding {

inline constexpr quint32 maxSessionIdLength = 1024;

struct Frame {
    QString sessionId;
    QByteArray payload;
};

QByteArray encode(const QString& sessionId, QByteArrayView payload);
std::optional<Frame> decode(QByteArrayView frame);

} // namespace tovan::TerminalEncoding
