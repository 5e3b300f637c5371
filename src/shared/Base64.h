#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <optional>

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks). Every terminal byte
// goes through the encoder, so it writes straight into the caller's buffer.
namespace tovan::base64 {

constexpr std::size_t encodedSize(std::size_t bytes)
{
    return (bytes + 2) / 3 * 4;
}

// Writes encodedSize(input.size()) characters to `out`; returns the end pointer.
char* encodeInto(QByteArrayView input, char* out);

// Appends the encoding of `input` to `out`.
void appendEncoded(QByteArray& out, QByteArrayView input);

QByteArray encode(QByteArrayView input);

// Strict: the length must be a multiple of four, padding only at the end, no other
// characters. Absent when the text is not valid base64.
std::optional<QByteArray> decode(QByteArrayView text);

} // namespace tovan::base64
