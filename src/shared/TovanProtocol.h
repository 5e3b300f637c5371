#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovan::TovanProtocol {

inline constexpr std::string_view version = "0.1.0";

// The major version of a version string: the text before the first "." as a
// non-negative 64-bit integer with an optional sign; absent otherwise.
std::optional<std::int64_t> majorVersion(std::string_view text);
inline std::optional<std::int64_t> majorVersion(const QString& v)
{
    const QByteArray utf8 = v.toUtf8();
    return majorVersion(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

// Compatible exactly when both major versions are present and equal.
bool isCompatible(std::string_view clientVersion, std::string_view serverVersion = version);
inline bool isCompatible(const QString& clientVersion, std::string_view serverVersion = version)
{
    const QByteArray utf8 = clientVersion.toUtf8();
    return isCompatible(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), serverVersion);
}

} // namespace tovan::TovanProtocol
