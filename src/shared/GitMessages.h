#pragma once

#include "WireRecord.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// Records of the git channel: repository status, parsed diffs, and the requests that
// change a working copy, each answered by the record of the same name with "Response".
namespace tovan {

namespace GitType {
inline constexpr std::string_view status = "git_status";
inline constexpr std::string_view statusResponse = "git_status_response";
inline constexpr std::string_view diff = "git_diff";
inline constexpr std::string_view diffResponse = "git_diff_response";
inline constexpr std::string_view stage = "git_stage";
inline constexpr std::string_view stageResponse = "git_stage_response";
inline constexpr std::string_view restore = "git_restore";
inline constexpr std::string_view restoreResponse = "git_restore_response";
inline constexpr std::string_view commit = "git_commit";
inline constexpr std::string_view commitResponse = "git_commit_response";
inline constexpr std::string_view pull = "git_pull";
inline constexpr std::string_view pullResponse = "git_pull_response";
inline constexpr std::string_view push = "git_push";
inline constexpr std::string_view pushResponse = "git_push_response";
inline constexpr std::string_view branchList = "git_branch_list";
inline constexpr std::string_view branchListResponse = "git_branch_list_response";
inline constexpr std::string_view branchCreate = "git_branch_create";
inline constexpr std::string_view branchCreateResponse = "git_branch_create_response";
inline constexpr std::string_view branchDelete = "git_branch_delete";
inline constexpr std::string_view branchDeleteResponse = "git_branch_delete_response";
inline constexpr std::string_view branchCheckout = "git_branch_checkout";
inline constexpr std::string_view branchCheckoutResponse = "git_branch_checkout_response";
} // namespace GitType

// ---------------------------------------------------------------------------------------
// Status

enum class GitFileStatusKind { modified, added, deleted, renamed, copied, untracked, typeChanged };

constexpr auto wireEnumValues(GitFileStatusKind)
{
    using K = GitFileStatusKind;
    return std::array {
        std::pair { K::modified, "modified" },
        std::pair { K::added, "added" },
        std::pair { K::deleted, "deleted" },
        std::pair { K::renamed, "renamed" },
        std::pair { K::copied, "copied" },
        std::pair { K::untracked, "untracked" },
        std::pair { K::typeChanged, "type_changed" },
    };
}

// One changed file as status sees it: the index side (isStaged) or the working-tree side.
struct GitFileStatus {
    QString path;                   // relative to the repository root
    std::optional<QString> oldPath; // source of a staged rename or copy
    GitFileStatusKind status = GitFileStatusKind::modified;
    bool isStaged = false;
    // Part of the record the phone knows; the host never fills them.
    std::optional<std::int64_t> insertions;
    std::optional<std::int64_t> deletions;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("path", &GitFileStatus::path),
                            wire::field("oldPath", &GitFileStatus::oldPath),
                            wire::field("status", &GitFileStatus::status),
                            wire::field("isStaged", &GitFileStatus::isStaged),
                            wire::field("insertions", &GitFileStatus::insertions),
                            wire::field("deletions", &GitFileStatus::deletions) };
    }
    bool operator==(const GitFileStatus&) const = default;
};

// ---------------------------------------------------------------------------------------
// Diffs

enum class GitDiffLineType { context, addition, deletion };

constexpr auto wireEnumValues(GitDiffLineType)
{
    using T = GitDiffLineType;
    return std::array { std::pair { T::context, "context" }, std::pair { T::addition, "addition" },
                        std::pair { T::deletion, "deletion" } };
}

struct GitDiffLine {
    GitDiffLineType type = GitDiffLineType::context;
    QString content;                           // without the one-character prefix
    std::optional<std::int64_t> oldLineNumber; // absent for additions
    std::optional<std::int64_t> newLineNumber; // absent for deletions

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("type", &GitDiffLine::type), wire::field("content", &GitDiffLine::content),
                            wire::field("oldLineNumber", &GitDiffLine::oldLineNumber),
                            wire::field("newLineNumber", &GitDiffLine::newLineNumber) };
    }
    bool operator==(const GitDiffLine&) const = default;
};

struct GitHunk {
    QString header; // the whole "@@" line as git wrote it
    std::int64_t oldStart = 1;
    std::int64_t oldCount = 0;
    std::int64_t newStart = 1;
    std::int64_t newCount = 0;
    std::vector<GitDiffLine> lines;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("header", &GitHunk::header),     wire::field("oldStart", &GitHunk::oldStart),
                            wire::field("oldCount", &GitHunk::oldCount), wire::field("newStart", &GitHunk::newStart),
                            wire::field("newCount", &GitHunk::newCount), wire::field("lines", &GitHunk::lines) };
    }
    bool operator==(const GitHunk&) const = default;
};

struct GitDiffFile {
    std::optional<QString> oldPath;
    QString newPath;
    bool isBinary = false;
    std::vector<GitHunk> hunks;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("oldPath", &GitDiffFile::oldPath),
                            wire::field("newPath", &GitDiffFile::newPath),
                            wire::field("isBinary", &GitDiffFile::isBinary),
                            wire::field("hunks", &GitDiffFile::hunks) };
    }
    bool operator==(const GitDiffFile&) const = default;
};

// ---------------------------------------------------------------------------------------
// Branches and request options

struct GitBranchInfo {
    QString name;
    bool isCurrent = false;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("name", &GitBranchInfo::name),
                            wire::field("isCurrent", &GitBranchInfo::isCurrent) };
    }
    bool operator==(const GitBranchInfo&) const = default;
};

enum class GitStageAction { stage, unstage };

constexpr auto wireEnumValues(GitStageAction)
{
    return std::array { std::pair { GitStageAction::stage, "stage" },
                        std::pair { GitStageAction::unstage, "unstage" } };
}

enum class GitRestoreKind { restore, removeUntracked };

constexpr auto wireEnumValues(GitRestoreKind)
{
    return std::array { std::pair { GitRestoreKind::restore, "restore" },
                        std::pair { GitRestoreKind::removeUntracked, "removeUntracked" } };
}

// ---------------------------------------------------------------------------------------
// Requests and replies. Every request names its working copy; the host keeps no notion
// of a current repository.

struct GitStatusRequest {
    QString workingDirectory;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("workingDirectory", &GitStatusRequest::workingDirectory) };
    }
};

struct GitStatusResponse {
    std::vector<GitFileStatus> files;
    std::optional<QString> branch;
    std::optional<std::int64_t> ahead;
    std::optional<std::int64_t> behind;
    std::optional<QString> error;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("files", &GitStatusResponse::files),
                            wire::field("branch", &GitStatusResponse::branch),
                            wire::field("ahead", &GitStatusResponse::ahead),
                            wire::field("behind", &GitStatusResponse::behind),
                            wire::field("error", &GitStatusResponse::error) };
    }
};

struct GitDiffRequest {
    QString path;
    bool staged = false;
    QString workingDirectory;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("path", &GitDiffRequest::path), wire::field("staged", &GitDiffRequest::staged),
                            wire::field("workingDirectory", &GitDiffRequest::workingDirectory) };
    }
};

struct GitDiffResponse {
    QString path;
    std::optional<GitDiffFile> diff;
    std::optional<QString> error;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("path", &GitDiffResponse::path), wire::field("diff", &GitDiffResponse::diff),
                            wire::field("error", &GitDiffResponse::error) };
    }
};

struct GitStageRequest {
    std::vector<QString> paths;
    GitStageAction action = GitStageAction::stage;
    QString workingDirectory;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("paths", &GitStageRequest::paths),
                            wire::field("action", &GitStageRequest::action),
                            wire::field("workingDirectory", &GitStageRequest::workingDirectory) };
    }
};

struct GitRestoreRequest {
    std::vector<QString> paths;
    GitRestoreKind kind = GitRestoreKind::restore;
    QString workingDirectory;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("paths", &GitRestoreRequest::paths),
                            wire::field("kind", &GitRestoreRequest::kind),
                            wire::field("workingDirectory", &GitRestoreRequest::workingDirectory) };
    }
};

struct GitCommitRequest {
    QString message;
    QString workingDirectory;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("message", &GitCommitRequest::message),
                            wire::field("workingDirectory", &GitCommitRequest::workingDirectory) };
    }
};

struct GitCommitResponse {
    bool success = false;
    std::optional<QString> commitHash;
    std::optional<QString> error;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("success", &GitCommitResponse::success),
                            wire::field("commitHash", &GitCommitResponse::commitHash),
                            wire::field("error", &GitCommitResponse::error) };
    }
};

// Pull and push carry nothing but the working copy, and answer with git's output.
struct GitPullRequest {
    QString workingDirectory;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("workingDirectory", &GitPullRequest::workingDirectory) };
    }
};

struct GitPushRequest {
    QString workingDirectory;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("workingDirectory", &GitPushRequest::workingDirectory) };
    }
};

struct GitOutputResponse {
    bool success = false;
    std::optional<QString> output;
    std::optional<QString> error;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("success", &GitOutputResponse::success),
                            wire::field("output", &GitOutputResponse::output),
                            wire::field("error", &GitOutputResponse::error) };
    }
};
using GitPullResponse = GitOutputResponse;
using GitPushResponse = GitOutputResponse;

struct GitBranchListRequest {
    QString workingDirectory;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("workingDirectory", &GitBranchListRequest::workingDirectory) };
    }
};

struct GitBranchListResponse {
    std::vector<GitBranchInfo> branches;
    std::optional<QString> error;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("branches", &GitBranchListResponse::branches),
                            wire::field("error", &GitBranchListResponse::error) };
    }
};

// Create, delete and checkout name one branch.
struct GitBranchRequest {
    QString name;
    QString workingDirectory;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("name", &GitBranchRequest::name),
                            wire::field("workingDirectory", &GitBranchRequest::workingDirectory) };
    }
};
struct GitBranchCreateRequest : GitBranchRequest { };
struct GitBranchDeleteRequest : GitBranchRequest { };
struct GitBranchCheckoutRequest : GitBranchRequest { };

// The reply of every request that only succeeds or fails: stage, restore and the three
// branch changes.
struct GitSuccessResponse {
    bool success = false;
    std::optional<QString> error;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("success", &GitSuccessResponse::success),
                            wire::field("error", &GitSuccessResponse::error) };
    }
};
using GitStageResponse = GitSuccessResponse;
using GitRestoreResponse = GitSuccessResponse;
using GitBranchCreateResponse = GitSuccessResponse;
using GitBranchDeleteResponse = GitSuccessResponse;
using GitBranchCheckoutResponse = GitSuccessResponse;

} // namespace tovan
