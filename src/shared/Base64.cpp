#include "Base64.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

char* encodeScalar(const unsigned char* in, std::size_t size, char* out)
{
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

#if defined(__x86_64__)
// Muła and Lemire's method: 24 input bytes become 32 characters per step. Bytes are
// spread so that each 32-bit lane holds one 3-byte group, two multiplies move the four
// 6-bit fields into place, and one byte shuffle adds each field's offset into the alphabet.
__attribute__((target("avx2"))) __m256i spreadGroups(__m256i in)
{
    // The lower lane holds input bytes 4..15 of the load, the upper lane bytes 16..27.
    in = _mm256_shuffle_epi8(in,
                             _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, //
                                             14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
    const __m256i high
        = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i low
        = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    return _mm256_or_si256(high, low);
}

__attribute__((target("avx2"))) __m256i toAlphabet(__m256i sextets)
{
    // Offsets for the ranges A-Z (+65), a-z (+71), 0-9 (-4), '+' (-19) and '/' (-16).
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, //
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    __m256i index = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
    return _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, index));
}

// Encodes whole 24-byte steps while at least 32 bytes remain (each load reaches 28 bytes
// past its step's start); returns the bytes consumed. Each step loads before it stores
// and reads nothing before its own start that it needs, so, like the scalar loop, it may
// write into memory it has already read: an output that trails the input by 8 bytes or
// more is safe.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const unsigned char* in, std::size_t size, char* out)
{
    if (size < 32)
        return 0;
    // The first load starts at the input itself; shifting by one 32-bit element gives the
    // layout of the later loads, which start 4 bytes before their step.
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    block = _mm256_permutevar8x32_epi32(block, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    std::size_t done = 0;
    for (;;) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), toAlphabet(spreadGroups(block)));
        out += 32;
        done += 24;
        if (size - done < 32)
            return done;
        block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done - 4));
    }
}

bool hasAvx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

} // namespace

char* encodeInto(QByteArrayView input, char* out)
{
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    auto size = static_cast<std::size_t>(input.size());
#if defined(__x86_64__)
    if (size >= 32 && hasAvx2()) {
        const std::size_t done = encodeAvx2(in, size, out);
        in += done;
        size -= done;
        out += done / 3 * 4;
    }
#endif
    return encodeScalar(in, size, out);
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
