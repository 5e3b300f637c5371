#pragma once

#include <QString>
#include <QStringView>

namespace tovan {

// Keys, tokens and device identifiers reach the log as their first eight characters
// followed by "…": enough to tell them apart, too little to use them.
inline QString redactedForLog(QStringView secret)
{
    return secret.left(8).toString() + QChar(0x2026);
}

} // namespace tovan
