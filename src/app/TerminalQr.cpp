/*
 * Walks the modules two rows at a time and turns each vertical pair into one character.
 */
#include "TerminalQr.h"

#include "pairing/QrCode.h"

namespace tovan {

QString renderQrForTerminal(const QrCode& code)
{
    constexpr int quietZone = 2;
    const int width = code.width();
    // Coordinates outside the code count as light, which draws the border and fills the last half
    // line: width 21 gives 25 rows, so 13 lines.
    const auto light = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= width || y >= width)
            return true;
        return !code.isDark(x, y);
    };
    QString text;
    for (int y = -quietZone; y < width + quietZone; y += 2) {
        for (int x = -quietZone; x < width + quietZone; ++x) {
            const bool top = light(x, y);
            const bool bottom = light(x, y + 1);
            text += top && bottom ? u'█' : top ? u'▀' : bottom ? u'▄' : u' ';
        }
        text += u'\n';
    }
    return text;
}

} // namespace tovan
