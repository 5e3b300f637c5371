#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringView>

#include <optional>

namespace tovan {

// Keys, tokens and device identifiers reach the log as their first eight characters
// followed by "…": enough to tell them apart, too little to use them.
inline QString redactedForLog(QStringView secret)
{
    return secret.left(8).toString() + QChar(0x2026);
}

// A phone as a person reading the log knows it: "phone 8C2F41D7… at 192.168.1.20", or
// "… through the relay" for a phone the relay bridges (no address of its own here).
inline QString phoneForLog(const std::optional<QString>& deviceID, const QHostAddress& address)
{
    QString text = QStringLiteral("phone");
    if (deviceID && !deviceID->isEmpty())
        text += u' ' + redactedForLog(*deviceID);
    if (address.isNull())
        return text + QStringLiteral(" through the relay");
    QHostAddress plain = address;
    // An IPv4 phone on a dual-stack listener reads as the IPv4 address it is.
    bool isIPv4 = false;
    if (const quint32 v4 = address.toIPv4Address(&isIPv4); isIPv4)
        plain = QHostAddress(v4);
    return text + QStringLiteral(" at ") + plain.toString();
}

} // namespace tovan
