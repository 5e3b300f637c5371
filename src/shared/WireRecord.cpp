#include "WireRecord.h"

#include <boost/json/serializer.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace tovan::wire {

JsonWriter::JsonWriter(qsizetype expectedSize)
{
    m_out.resize(std::max<qsizetype>(expectedSize, 16));
    m_end = m_out.data();
    m_limit = m_end + m_out.size();
}

void JsonWriter::grow(std::size_t bytes)
{
    const qsizetype written = m_end ? m_end - m_out.constData() : 0;
    // Doubling keeps the copies of a large record to a constant factor of its size.
    const qsizetype needed = written + static_cast<qsizetype>(bytes);
    m_out.resize(std::max(needed, m_out.size() * 2));
    m_end = m_out.data() + written;
    m_limit = m_out.data() + m_out.size();
}

QByteArray JsonWriter::take()
{
    m_out.truncate(m_end ? m_end - m_out.constData() : 0);
    QByteArray out = std::move(m_out);
    m_out = QByteArray();
    m_end = m_limit = nullptr;
    return out;
}

namespace {

constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> table {};
    for (std::size_t c = 0; c < 0x20; ++c)
        table[c] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

// Whether any of the eight bytes of `word` is a control character, a quote or a backslash
// (the classic "has a byte less than n" and "has a zero byte" tests; bytes of 0x80 and
// above never match).
constexpr bool wordNeedsEscape(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highBits = 0x8080808080808080ULL;
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    const std::uint64_t control = (word - ones * 0x20) & ~word;
    const std::uint64_t isQuote = (quote - ones) & ~quote;
    const std::uint64_t isBackslash = (backslash - ones) & ~backslash;
    return ((control | isQuote | isBackslash) & highBits) != 0;
}

const char* scanBytes(const char* from, const char* end)
{
    while (from != end && !kNeedsEscape[static_cast<unsigned char>(*from)])
        ++from;
    return from;
}

std::uint64_t load8(const char* at)
{
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Names, paths and lines of text are long runs with nothing to escape: they are checked
// eight bytes a step, the rest with eight bytes that end where the text does (overlapping
// bytes already checked), and only a word that holds something to escape byte by byte.
const char* firstToEscape(const char* from, const char* end)
{
    const std::size_t size = static_cast<std::size_t>(end - from);
    if (size < 8) {
        if (size >= 4) {
            std::uint32_t head;
            std::uint32_t tail;
            std::memcpy(&head, from, sizeof head);
            std::memcpy(&tail, end - 4, sizeof tail);
            if (!wordNeedsEscape((std::uint64_t(head) << 32) | tail))
                return end;
        }
        return scanBytes(from, end);
    }
    const char* at = from;
    for (; end - at >= 8; at += 8) {
        if (wordNeedsEscape(load8(at)))
            return scanBytes(at, end);
    }
    if (at == end || !wordNeedsEscape(load8(end - 8)))
        return end;
    return scanBytes(at, end);
}

constexpr char kHex[] = "0123456789abcdef";

// The escape of one character that needs it; `out` has room for six bytes.
char* writeEscape(unsigned char c, char* out)
{
    const auto put = [&out](char a, char b) {
        *out++ = a;
        *out++ = b;
    };
    switch (c) {
    case '"':
        put('\\', '"');
        break;
    case '\\':
        put('\\', '\\');
        break;
    case '\b':
        put('\\', 'b');
        break;
    case '\f':
        put('\\', 'f');
        break;
    case '\n':
        put('\\', 'n');
        break;
    case '\r':
        put('\\', 'r');
        break;
    case '\t':
        put('\\', 't');
        break;
    default:
        put('\\', 'u');
        put('0', '0');
        put(kHex[c >> 4], kHex[c & 15]);
    }
    return out;
}

// ASCII with nothing to escape, eight UTF-16 units a step, narrowed to bytes as it goes:
// how far it got. SSE2 is part of every x86-64; elsewhere the caller's loop does it all.
const char16_t* copyPlainAscii(const char16_t* from, const char16_t* end, char*& out)
{
#if defined(__SSE2__)
    const __m128i notAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i space = _mm_set1_epi16(0x20);
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    while (end - from >= 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, notAscii), _mm_setzero_si128());
        // Signed comparison is right for the units that are ASCII, the only ones that count.
        const __m128i special
            = _mm_or_si128(_mm_cmplt_epi16(units, space),
                           _mm_or_si128(_mm_cmpeq_epi16(units, quote), _mm_cmpeq_epi16(units, backslash)));
        if (_mm_movemask_epi8(_mm_andnot_si128(special, ascii)) != 0xFFFF)
            break;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(units, units));
        out += 8;
        from += 8;
    }
#else
    (void)end;
    (void)out;
#endif
    return from;
}

bool isHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit < 0xDC00;
}

bool isLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit < 0xE000;
}

// Text is converted in slices of this many UTF-16 units, so that the room asked for at a
// time stays small however long the text is.
constexpr std::ptrdiff_t kSliceUnits = 4096;
// The most one unit turns into: a control character's escape is six bytes; UTF-8 takes at
// most three per unit (four for a surrogate pair, two units).
constexpr std::size_t kMaxBytesPerUnit = 6;

} // namespace

void JsonWriter::string(std::string_view utf8)
{
    // Most strings (names, paths, ids) hold nothing to escape: one copy between quotes.
    makeRoom(utf8.size() + 2);
    *m_end++ = '"';
    escaped(utf8);
    raw('"');
}

void JsonWriter::escaped(std::string_view utf8)
{
    const char* const end = utf8.data() + utf8.size();
    const char* run = utf8.data();
    const char* next = firstToEscape(run, end);
    while (next != end) {
        raw(std::string_view(run, static_cast<std::size_t>(next - run)));
        makeRoom(kMaxBytesPerUnit);
        m_end = writeEscape(static_cast<unsigned char>(*next), m_end);
        run = next + 1;
        next = firstToEscape(run, end);
    }
    raw(std::string_view(run, static_cast<std::size_t>(end - run)));
}

void JsonWriter::string(QStringView text)
{
    raw('"');
    const char16_t* from = text.utf16();
    const char16_t* const end = from + text.size();
    while (from != end) {
        // A surrogate pair is never cut in two: the slice takes the low half along.
        const char16_t* sliceEnd = from + std::min<std::ptrdiff_t>(kSliceUnits, end - from);
        if (sliceEnd != end && isHighSurrogate(sliceEnd[-1]))
            ++sliceEnd;
        makeRoom(static_cast<std::size_t>(sliceEnd - from) * kMaxBytesPerUnit);
        char* out = m_end;
        while (from != sliceEnd) {
            // Text is mostly ASCII: eight units a step while it lasts.
            from = copyPlainAscii(from, sliceEnd, out);
            if (from == sliceEnd)
                break;
            const char16_t unit = *from++;
            if (unit < 0x80) {
                if (kNeedsEscape[unit])
                    out = writeEscape(static_cast<unsigned char>(unit), out);
                else
                    *out++ = static_cast<char>(unit);
            } else if (unit < 0x800) {
                *out++ = static_cast<char>(0xC0 | (unit >> 6));
                *out++ = static_cast<char>(0x80 | (unit & 0x3F));
            } else if (isHighSurrogate(unit) && from != sliceEnd && isLowSurrogate(*from)) {
                const char32_t point = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(*from++) - 0xDC00);
                *out++ = static_cast<char>(0xF0 | (point >> 18));
                *out++ = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
                *out++ = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (point & 0x3F));
            } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
                // What QString::toUtf8() writes for half a pair.
                *out++ = '?';
            } else {
                *out++ = static_cast<char>(0xE0 | (unit >> 12));
                *out++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (unit & 0x3F));
            }
        }
        m_end = out;
    }
    raw('"');
}

bool JsonWriter::number(double v)
{
    if (!std::isfinite(v))
        return false;
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    return true;
}

void JsonWriter::json(const boost::json::value& v)
{
    boost::json::serializer sr;
    sr.reset(&v);
    char buf[4096];
    while (!sr.done())
        raw(sr.read(buf));
}

const char* jsonKindName(const boost::json::value& v)
{
    switch (v.kind()) {
    case boost::json::kind::null:
        return "null";
    case boost::json::kind::bool_:
        return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
        return "integer";
    case boost::json::kind::double_:
        return "number";
    case boost::json::kind::string:
        return "string";
    case boost::json::kind::array:
        return "array";
    case boost::json::kind::object:
        return "object";
    }
    return "value";
}

namespace {

// An integral number written with a fraction or exponent ("2.0", "1e3") is accepted;
// anything with a fractional part is not.
bool integralDouble(const boost::json::value& v, double& out)
{
    if (!v.is_double())
        return false;
    const double d = v.get_double();
    if (!std::isfinite(d) || std::trunc(d) != d)
        return false;
    out = d;
    return true;
}

} // namespace

bool readInteger(const boost::json::value& v, std::int64_t& out, DecodeError& err)
{
    double d = 0;
    if (v.is_int64()) {
        out = v.get_int64();
    } else if (v.is_uint64()) {
        return err.fail("number out of range");
    } else if (integralDouble(v, d)) {
        // 2^63 is exactly representable; anything at or above it does not fit.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return err.fail("number out of range");
        out = static_cast<std::int64_t>(d);
    } else if (v.is_double()) {
        return err.fail("expected an integer, found a fractional number");
    } else {
        return err.fail(std::string("expected an integer, found ") + jsonKindName(v));
    }
    return true;
}

bool readInteger(const boost::json::value& v, std::uint64_t& out, DecodeError& err)
{
    double d = 0;
    if (v.is_uint64()) {
        out = v.get_uint64();
    } else if (v.is_int64()) {
        if (v.get_int64() < 0)
            return err.fail("number out of range");
        out = static_cast<std::uint64_t>(v.get_int64());
    } else if (integralDouble(v, d)) {
        if (d < 0 || d >= 18446744073709551616.0)
            return err.fail("number out of range");
        out = static_cast<std::uint64_t>(d);
    } else if (v.is_double()) {
        return err.fail("expected an integer, found a fractional number");
    } else {
        return err.fail(std::string("expected an integer, found ") + jsonKindName(v));
    }
    return true;
}

bool ValueCodec<double>::read(const boost::json::value& v, double& out, DecodeError& err)
{
    if (v.is_double())
        out = v.get_double();
    else if (v.is_int64())
        out = static_cast<double>(v.get_int64());
    else if (v.is_uint64())
        out = static_cast<double>(v.get_uint64());
    else
        return err.fail(std::string("expected a number, found ") + jsonKindName(v));
    return true;
}

bool ValueCodec<QString>::read(const boost::json::value& v, QString& out, DecodeError& err)
{
    if (!v.is_string())
        return err.fail(std::string("expected a string, found ") + jsonKindName(v));
    const auto& s = v.get_string();
    out = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
    return true;
}

bool ValueCodec<QByteArray>::read(const boost::json::value& v, QByteArray& out, DecodeError& err)
{
    if (!v.is_string())
        return err.fail(std::string("expected a base64 string, found ") + jsonKindName(v));
    const auto& s = v.get_string();
    auto bytes = base64::decode(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())));
    if (!bytes)
        return err.fail("invalid base64");
    out = std::move(*bytes);
    return true;
}

} // namespace tovan::wire
