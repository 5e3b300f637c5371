#pragma once

#include "shared/ProductIdentifiers.h"

#include <QString>
#include <QStringView>

namespace tovan {

// Settings keys are given as suffixes that begin with a dot;
// what is stored is the shared key prefix followed by the suffix.
inline QString withSharedKeyPrefix(QStringView suffix)
{
    const auto prefix = ProductIdentifiers::sharedKeyPrefix;
    return QString::fromLatin1(prefix.data(), qsizetype(prefix.size())).append(suffix);
}

} // namespace tovan
