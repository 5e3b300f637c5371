#include "Base64.h"

#include <array>
#include <cstdint>

namespace tovan::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable()
{
    std::array<std::int8_t, 256> table {};
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kDecode = makeDecodeTable();

} // namespace

char* encodeInto(QByteArrayView input, char* out)
{
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t size = static_cast<std::size_t>(input.size());
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[0] = kAlphabet[(v >> 18) & 63];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
        out += 4;
    }
    const std::size_t rest = size - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16;
        out[0] = kAlphabet[(v >> 18) & 63];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
        out += 4;
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8);
        out[0] = kAlphabet[(v >> 18) & 63];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = '=';
        out += 4;
    }
    return out;
}

void appendEncoded(QByteArray& out, QByteArrayView input)
{
    const qsizetype start = out.size();
    out.resize(start + static_cast<qsizetype>(encodedSize(static_cast<std::size_t>(input.size()))));
    encodeInto(input, out.data() + start);
}

QByteArray encode(QByteArrayView input)
{
    QByteArray out;
    appendEncoded(out, input);
    return out;
}

std::optional<QByteArray> decode(QByteArrayView text)
{
    const std::size_t size = static_cast<std::size_t>(text.size());
    if (size % 4 != 0)
        return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t padding = 0;
    if (size > 0 && in[size - 1] == '=')
        padding = (in[size - 2] == '=') ? 2 : 1;

    QByteArray out(static_cast<qsizetype>(size / 4 * 3 - padding), Qt::Uninitialized);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    const std::size_t fullQuads = padding ? size / 4 - 1 : size / 4;
    std::size_t i = 0;
    for (std::size_t q = 0; q < fullQuads; ++q, i += 4) {
        const int a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
        if ((a | b | c | d) < 0)
            return std::nullopt;
        const std::uint32_t v
            = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        dst[0] = static_cast<unsigned char>(v >> 16);
        dst[1] = static_cast<unsigned char>(v >> 8);
        dst[2] = static_cast<unsigned char>(v);
        dst += 3;
    }
    if (padding) {
        const int a = kDecode[in[i]], b = kDecode[in[i + 1]];
        const int c = padding == 1 ? kDecode[in[i + 2]] : 0;
        if ((a | b | c) < 0)
            return std::nullopt;
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
        dst[0] = static_cast<unsigned char>(v >> 16);
        if (padding == 1)
            dst[1] = static_cast<unsigned char>(v >> 8);
    }
    return out;
}

} // namespace tovan::base64
