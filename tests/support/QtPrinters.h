#pragma once

#include <QString>

#include <optional>
#include <ostream>

// Readable QStrings in GoogleTest failure messages (found by argument-dependent lookup).
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
