/*
 * Encodes bytes into a QR symbol with libqrencode, copies its modules row by row into a bit vector
 * and paints them as a grayscale image.
 */
#include "QrCode.h"

#include <qrencode.h>

#include <memory>

namespace tovan {

namespace {
constexpr int kQuietZone = 4;
}

std::optional<QrCode> QrCode::encode(const QByteArray& data)
{
    // Version 0 lets the library pick the smallest symbol that fits; data it cannot encode gives a
    // null symbol.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(
        QRcode_encodeData(int(data.size()), reinterpret_cast<const unsigned char*>(data.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!symbol)
        return std::nullopt;
    const int width = symbol->width;
    std::vector<bool> modules(std::size_t(width) * std::size_t(width));
    for (std::size_t i = 0; i < modules.size(); ++i)
        modules[i] = symbol->data[i] & 1; // the lowest bit is the module colour
    return QrCode(width, std::move(modules));
}

QImage QrCode::render(int scale) const
{
    // A symbol 25 modules wide at scale 4 gives (25 + 8) * 4 = 132 pixels a side.
    const int side = (m_width + 2 * kQuietZone) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < m_width; ++y)
        for (int x = 0; x < m_width; ++x)
            if (isDark(x, y))
                for (int dy = 0; dy < scale; ++dy) {
                    uchar* line = image.scanLine((y + kQuietZone) * scale + dy);
                    std::fill_n(line + (x + kQuietZone) * scale, scale, uchar(0));
                }
    return image;
}

} // namespace tovan
