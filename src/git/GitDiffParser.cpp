#include "GitDiffParser.h"

#include "GitOutputParsers.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

namespace tovan::GitDiffParser {

namespace {

// A file name of a "--- " or "+++ " header: git appends a tab to names that contain a
// space and quotes names with unusual bytes.
QString headerPath(QStringView rest)
{
    if (rest.endsWith(u'\t'))
        rest.chop(1);
    return GitOutputParsers::unquotePath(rest);
}

// Content lines always begin with their one-character prefix, so a line that begins with
// these words can only be git's own note about a binary file.
bool isBinaryMarker(QStringView line)
{
    return line.startsWith(u"Binary files ") && line.endsWith(u" differ");
}

std::int64_t numberOr(QStringView text, std::int64_t fallback)
{
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    return ok ? value : fallback;
}

// "-12,3" or "+12" without its sign: (start, count).
std::pair<std::int64_t, std::int64_t> range(QStringView word)
{
    const qsizetype comma = word.indexOf(u',');
    if (comma < 0)
        return { numberOr(word, 1), 1 };
    return { numberOr(word.left(comma), 1), numberOr(word.mid(comma + 1), 0) };
}

} // namespace

GitHunk parseHunkHeader(QStringView header)
{
    GitHunk hunk;
    hunk.header = header.toString();
    QString words = hunk.header;
    words.remove(QStringLiteral("@@"));
    QStringView trimmed(words);
    while (!trimmed.isEmpty() && (trimmed.front() == u' ' || trimmed.front() == u'\t'))
        trimmed = trimmed.mid(1);
    while (!trimmed.isEmpty() && (trimmed.back() == u' ' || trimmed.back() == u'\t'))
        trimmed.chop(1);
    for (const QStringView word : trimmed.split(u' ')) {
        if (word.startsWith(u'-'))
            std::tie(hunk.oldStart, hunk.oldCount) = range(word.mid(1));
        else if (word.startsWith(u'+'))
            std::tie(hunk.newStart, hunk.newCount) = range(word.mid(1));
    }
    return hunk;
}

GitDiffFile parse(QStringView output, const QString& requestedPath)
{
    GitDiffFile file;
    file.newPath = requestedPath;
    std::optional<GitHunk> hunk;
    std::int64_t oldLine = 0;
    std::int64_t newLine = 0;
    // Lines the current hunk's header still promises on each side: while it does, a line
    // that begins "--- " or "+++ " is a removed "-- …" or an added "++ …", not a file's name.
    std::int64_t oldLeft = 0;
    std::int64_t newLeft = 0;

    // Each piece between newlines, the empty one after a final newline too; most are
    // content lines, told apart by their first character alone.
    for (qsizetype start = 0; start <= output.size();) {
        qsizetype end = output.indexOf(u'\n', start);
        if (end < 0)
            end = output.size();
        const QStringView piece = output.sliced(start, end - start);
        start = end + 1;
        const char16_t first = piece.isEmpty() ? u'\0' : piece.front().unicode();
        if (first == u'B' && isBinaryMarker(piece))
            return GitDiffFile { std::nullopt, requestedPath, true, {} };
        if (first == u'-' && oldLeft <= 0 && piece.startsWith(u"--- ")) {
            const QString name = headerPath(piece.mid(4));
            if (name.startsWith(u"a/"))
                file.oldPath = name.mid(2);
            else if (name == u"/dev/null")
                file.oldPath.reset();
            else
                file.oldPath = name;
        } else if (first == u'+' && newLeft <= 0 && piece.startsWith(u"+++ ")) {
            const QString name = headerPath(piece.mid(4));
            file.newPath = name.startsWith(u"b/") ? name.mid(2) : name;
        } else if (first == u'@' && piece.startsWith(u"@@")) {
            if (hunk)
                file.hunks.push_back(std::move(*hunk));
            hunk = parseHunkHeader(piece);
            oldLine = hunk->oldStart;
            newLine = hunk->newStart;
            oldLeft = hunk->oldCount;
            newLeft = hunk->newCount;
            // Its lines: at least as many as the longer side has, one more at the end of
            // the output; never more than there are characters left.
            hunk->lines.reserve(static_cast<std::size_t>(
                std::clamp<std::int64_t>(std::max(hunk->oldCount, hunk->newCount) + 1, 0, output.size() - start + 1)));
        } else if (!hunk) {
            continue;
        } else if (first == u'+') {
            hunk->lines.push_back({ GitDiffLineType::addition, piece.sliced(1).toString(), std::nullopt, newLine++ });
            --newLeft;
        } else if (first == u'-') {
            hunk->lines.push_back({ GitDiffLineType::deletion, piece.sliced(1).toString(), oldLine++, std::nullopt });
            --oldLeft;
        } else if (first == u' ' || piece.isEmpty()) {
            hunk->lines.push_back({ GitDiffLineType::context, piece.isEmpty() ? QString() : piece.sliced(1).toString(),
                                    oldLine++, newLine++ });
            --oldLeft;
            --newLeft;
        }
        // Anything else, such as "\ No newline at end of file", numbers nothing.
    }
    if (hunk)
        file.hunks.push_back(std::move(*hunk));
    return file;
}

} // namespace tovan::GitDiffParser
