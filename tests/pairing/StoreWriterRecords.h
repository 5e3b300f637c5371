#pragma once

#include <QByteArray>
#include <QString>

// What tovan-store-writer writes for pairing number `i`: distinct, checkable content.
namespace tovan::test {

inline QString writerDevice(int i)
{
    return QStringLiteral("PHONE-%1").arg(i);
}
inline QByteArray writerCertificate(int i)
{
    return QByteArray(900, char('a' + i % 26)) + QByteArray::number(i);
}
inline QString writerPairID(int i)
{
    return QStringLiteral("PAIR-%1").arg(i);
}
inline QString writerToken(int i)
{
    return QStringLiteral("token-%1").arg(i);
}

} // namespace tovan::test
