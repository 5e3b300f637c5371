#pragma once

#include <QByteArray>
#include <QImage>

#include <optional>
#include <vector>

namespace tovan {

// A QR symbol (error correction level M, 8-bit data) as a square of dark and light modules.
class QrCode {
public:
    static std::optional<QrCode> encode(const QByteArray& data);

    int width() const { return m_width; }
    bool isDark(int x, int y) const { return m_modules[std::size_t(y * m_width + x)]; }

    // One square of `scale` pixels per module, with the four-module quiet zone around it.
    QImage render(int scale) const;

private:
    QrCode(int width, std::vector<bool> modules)
        : m_width(width)
        , m_modules(std::move(modules))
    {
    }
    int m_width;
    std::vector<bool> m_modules;
};

} // namespace tovan
