#pragma once

#include <QString>
#include <QUuid>

namespace tovan {

// A fresh random UUID in its canonical text form, upper case, as every identifier the
// phone sees is written ("4E1F0C2A-…").
inline QString newUuidText()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace tovan
