#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Key conversion between the key strings records declare ("clientDeviceId") and the
// snake case the phone reads and writes ("client_device_id"). Both are constexpr so that
// a record's output keys are computed once, at compile time.
namespace tovan::wire {

constexpr bool isAsciiUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}
constexpr bool isAsciiLower(char c)
{
    return c >= 'a' && c <= 'z';
}
constexpr char asciiToLower(char c)
{
    return isAsciiUpper(c) ? char(c - 'A' + 'a') : c;
}
constexpr char asciiToUpper(char c)
{
    return isAsciiLower(c) ? char(c - 'a' + 'A') : c;
}

// Writes the snake-case form of `key` to `out` (room for 2 * key.size() characters) and
// returns its length. A word starts at an upper-case letter after a non-upper-case one; a
// run of capitals is one word, except that its last capital starts the next word when a
// lower-case letter follows ("myURLKey" -> "my_url_key"). Digits never split.
constexpr std::size_t toSnakeCase(std::string_view key, char* out)
{
    std::size_t n = 0;
    const std::size_t size = key.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = key[i];
        if (i > 0 && isAsciiUpper(c)) {
            const char prev = key[i - 1];
            const bool afterNonUpper = !isAsciiUpper(prev);
            const bool endsCapitalRun = isAsciiUpper(prev) && i + 1 < size && isAsciiLower(key[i + 1]);
            if (afterNonUpper || endsCapitalRun)
                out[n++] = '_';
        }
        out[n++] = asciiToLower(c);
    }
    return n;
}

// Writes the camel-case form of a snake-case `key` to `out` (room for key.size()
// characters) and returns its length. Leading and trailing underscores stay; the rest is
// split at "_" (empty parts dropped); a single part is kept unchanged, otherwise the first
// part is lower-cased and each further part capitalised.
constexpr std::size_t fromSnakeCase(std::string_view key, char* out)
{
    std::size_t n = 0;
    std::size_t first = 0;
    while (first < key.size() && key[first] == '_')
        out[n++] = key[first++];
    if (first == key.size())
        return n;
    std::size_t last = key.size();
    while (last > first && key[last - 1] == '_')
        --last;
    const std::string_view core = key.substr(first, last - first);

    if (core.find('_') == std::string_view::npos) {
        for (char c : core)
            out[n++] = c;
    } else {
        bool firstPart = true;
        std::size_t pos = 0;
        while (pos < core.size()) {
            std::size_t end = core.find('_', pos);
            if (end == std::string_view::npos)
                end = core.size();
            if (end > pos) {
                for (std::size_t i = pos; i < end; ++i) {
                    const char c = core[i];
                    out[n++] = (!firstPart && i == pos) ? asciiToUpper(c) : asciiToLower(c);
                }
                firstPart = false;
            }
            pos = end + 1;
        }
    }
    for (std::size_t i = last; i < key.size(); ++i)
        out[n++] = key[i];
    return n;
}

inline std::string toSnakeCase(std::string_view key)
{
    std::string out(key.size() * 2, '\0');
    out.resize(toSnakeCase(key, out.data()));
    return out;
}

inline std::string fromSnakeCase(std::string_view key)
{
    std::string out(key.size(), '\0');
    out.resize(fromSnakeCase(key, out.data()));
    return out;
}

} // namespace tovan::wire
