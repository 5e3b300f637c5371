#pragma once

#include "WireRecord.h"

#include <QString>

#include <string_view>
#include <vector>

// Records of the filesystem channel: listing one directory under the home directory.
namespace tovan {

namespace FilesystemType {
inline constexpr std::string_view listDirectory = "fs_list_directory";
inline constexpr std::string_view listDirectoryResponse = "fs_list_directory_response";
inline constexpr std::string_view error = "fs_error";
} // namespace FilesystemType

struct FsListDirectory {
    QString path;

    static constexpr auto wireFields() { return std::tuple { wire::field("path", &FsListDirectory::path) }; }
};

struct FsEntry {
    QString name; // the last path component
    QString path; // absolute
    bool isDirectory = false;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("name", &FsEntry::name), wire::field("path", &FsEntry::path),
                            wire::field("isDirectory", &FsEntry::isDirectory) };
    }
    bool operator==(const FsEntry&) const = default;
};

struct FsListDirectoryResponse {
    std::vector<FsEntry> entries;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("entries", &FsListDirectoryResponse::entries) };
    }
};

struct FsError {
    QString message;

    static constexpr auto wireFields() { return std::tuple { wire::field("message", &FsError::message) }; }
};

} // namespace tovan
