/*
 * Draws six-digit codes from the system's random generator and filters text down to its number
 * characters.
 */
#include "PairingCode.h"

#include <QList>
#include <QRandomGenerator>

namespace tovan {

PairingCode PairingCode::generate()
{
    QString digits;
    while (digits.size() < 6) {
        // Rejection sampling keeps every digit equally likely: 250 is a multiple of 10.
        const quint32 byte = QRandomGenerator::system()->generate() & 0xFF;
        // Taking all 256 values would favour 0 to 5, with 26 chances each against 25.
        if (byte < 250)
            digits.append(QChar(u'0' + char16_t(byte % 10)));
    }
    return PairingCode(digits);
}

QString PairingCode::numericCharacters(const QString& text)
{
    QString kept;
    // Whole code points keep digits outside the BMP from being split into surrogates.
    for (const uint codePoint : text.toUcs4()) {
        const char32_t c = codePoint;
        if (QChar::isNumber(c))
            kept.append(QString::fromUcs4(&c, 1));
    }
    return kept;
}

} // namespace tovan
