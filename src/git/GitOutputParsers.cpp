/*
 * Reads what git prints for status, commit and branch listings into GitManager's records, and
 * undoes git's quoting of paths, for diff headers as well. The parsers work on views into the
 * output and copy text only into their results. None of them reports an error: a status line of an
 * unknown form is skipped, and a value that cannot be read stays absent. Status entries for
 * tracked files go through appendEntry, which can make two records out of one line.
 */
#include "GitOutputParsers.h"

#include <QByteArray>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace tovan::GitOutputParsers {

namespace {

// Status letters as git writes them; an unknown one reads as a rename in the index
// column of a rename entry and as a modification everywhere else.
GitFileStatusKind kindOf(QChar letter, bool renameEntryIndex)
{
    // Callers leave out '.', git's sign for an unchanged side, so it never reaches the default.
    switch (letter.unicode()) {
    case 'M':
        return GitFileStatusKind::modified;
    case 'A':
        return GitFileStatusKind::added;
    case 'D':
        return GitFileStatusKind::deleted;
    case 'R':
        return GitFileStatusKind::renamed;
    case 'C':
        return GitFileStatusKind::copied;
    case 'T':
        return GitFileStatusKind::typeChanged;
    default:
        return renameEntryIndex ? GitFileStatusKind::renamed : GitFileStatusKind::modified;
    }
}

// "1 XY sub mH mI mW hH hI path" (ordinary) or "2 XY sub mH mI mW hH hI Xscore path<TAB>origPath"
// (rename or copy). Paths may contain spaces: everything from the path field on is joined
// back together.
void appendEntry(QStringView line, std::vector<GitFileStatus>& files)
{
    // Empty parts are kept on purpose: a name with two spaces in a row splits into "a", "", "b"
    // and joins back unchanged.
    const QList<QStringView> parts = line.split(u' ');
    // The path of an ordinary entry is part 8, counted from 0, so a whole line has at least nine
    // parts.
    if (parts.size() <= 8)
        return;
    const QStringView xy = parts[1];
    if (xy.size() != 2)
        return;
    const bool isRenameEntry = line.startsWith(u"2 ");
    QString path;
    std::optional<QString> oldPath;
    const auto joinFrom = [&parts](qsizetype first) {
        QString joined;
        for (qsizetype i = first; i < parts.size(); ++i) {
            if (i > first)
                joined += u' ';
            joined += parts[i];
        }
        return joined;
    };
    if (isRenameEntry) {
        // The score of a rename entry takes part 8 and moves the paths to part 9.
        if (parts.size() <= 9)
            return;
        const QString both = joinFrom(9);
        // git quotes a name that contains a tab and writes it there as "\t", so the first real tab
        // is the separator: "new.txt<TAB>old.txt" gives path "new.txt" and old path "old.txt".
        const qsizetype tab = both.indexOf(u'\t');
        path = unquotePath(tab < 0 ? QStringView(both) : QStringView(both).left(tab));
        oldPath = tab < 0 ? path : unquotePath(QStringView(both).mid(tab + 1));
    } else {
        path = unquotePath(joinFrom(8));
    }

    const QChar indexLetter = xy[0];
    const QChar worktreeLetter = xy[1];
    // Each changed side gets its own record: "MM" gives a staged and an unstaged modification,
    // ".M" only the unstaged one. The old path goes with the staged record alone.
    if (indexLetter != u'.')
        files.push_back(GitFileStatus { path, oldPath, kindOf(indexLetter, isRenameEntry), true, {}, {} });
    if (worktreeLetter != u'.')
        files.push_back(GitFileStatus { path, std::nullopt, kindOf(worktreeLetter, false), false, {}, {} });
}

std::optional<std::int64_t> parseNumber(QStringView digits)
{
    bool ok = false;
    const qlonglong value = digits.toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(value) : std::nullopt;
}

} // namespace

GitManager::StatusResult parseStatus(QStringView output)
{
    GitManager::StatusResult result;
    for (const QStringView line : output.split(u'\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(u"# branch.head ")) {
            // 14 is the length of "# branch.head ". On a detached HEAD git writes "(detached)"
            // here, and that text becomes the branch.
            result.branch = line.mid(14).toString();
        } else if (line.startsWith(u"# branch.ab ")) {
            // "+2 -1" gives ahead 2 and behind 1, the signs removed. Without an upstream git
            // prints no such line and both stay absent, which is not the same as 0.
            for (const QStringView part : line.mid(12).split(u' ')) {
                if (part.startsWith(u'+')) {
                    if (const auto n = parseNumber(part.mid(1)))
                        result.ahead = n;
                } else if (part.startsWith(u'-')) {
                    if (const auto n = parseNumber(part.mid(1)))
                        result.behind = n;
                }
            }
        } else if (line.startsWith(u"1 ") || line.startsWith(u"2 ")) {
            appendEntry(line, result.files);
        } else if (line.startsWith(u"? ")) {
            // The path is everything after "? ", so spaces in it need no joining.
            result.files.push_back(
                GitFileStatus { unquotePath(line.mid(2)), std::nullopt, GitFileStatusKind::untracked, false, {}, {} });
        }
    }
    return result;
}

std::optional<QString> parseCommitHash(QStringView output)
{
    const qsizetype open = output.indexOf(u'[');
    const qsizetype close = output.indexOf(u']');
    // Also keeps the length passed to mid() below from being negative.
    if (open < 0 || close < 0 || close < open)
        return std::nullopt;
    const QList<QStringView> parts = output.mid(open + 1, close - open - 1).split(u' ');
    if (parts.size() < 2)
        return std::nullopt;
    // The hash is the last word in the brackets, whatever comes before it: "[main 1a2b3c4]" and
    // "[main (root-commit) 1a2b3c4]" both give "1a2b3c4".
    return parts.last().toString();
}

GitManager::BranchesResult parseBranches(QStringView output)
{
    GitManager::BranchesResult branches;
    for (QStringView line : output.split(u'\n', Qt::SkipEmptyParts)) {
        // git indents the other branches by two spaces to line up with "* main"; the marker is
        // looked for once that is gone.
        while (!line.isEmpty() && (line.front() == u' ' || line.front() == u'\t'))
            line = line.mid(1);
        while (!line.isEmpty() && (line.back() == u' ' || line.back() == u'\t'))
            line.chop(1);
        if (line.startsWith(u"* "))
            branches.push_back(GitBranchInfo { line.mid(2).toString(), true });
        else
            branches.push_back(GitBranchInfo { line.toString(), false });
    }
    return branches;
}

QString unquotePath(QStringView path)
{
    // The length check keeps a single quote character from counting as both the opening and the
    // closing one.
    if (path.size() < 2 || path.front() != u'"' || path.back() != u'"')
        return path.toString();
    // The quoted text is ASCII: bytes outside it are written as three octal digits.
    QByteArray bytes;
    bytes.reserve(path.size());
    const QStringView inner = path.mid(1, path.size() - 2);
    for (qsizetype i = 0; i < inner.size(); ++i) {
        const char16_t c = inner[i].unicode();
        // A backslash at the very end has nothing to escape and stays as it is; the test also
        // keeps the read of `next` inside the text.
        if (c != u'\\' || i + 1 == inner.size()) {
            bytes.append(QString(inner[i]).toUtf8());
            continue;
        }
        const char16_t next = inner[++i].unicode();
        switch (next) {
        case u'a':
            bytes.append('\a');
            break;
        case u'b':
            bytes.append('\b');
            break;
        case u't':
            bytes.append('\t');
            break;
        case u'n':
            bytes.append('\n');
            break;
        case u'v':
            bytes.append('\v');
            break;
        case u'f':
            bytes.append('\f');
            break;
        case u'r':
            bytes.append('\r');
            break;
        default:
            // A first digit of at most 3 keeps the value within a byte: "\377" is 3 * 64 + 7 * 8 +
            // 7 = 255. The length test makes sure that all three digits exist.
            if (next >= u'0' && next <= u'3' && i + 2 < inner.size()) {
                int value = 0;
                bool octal = true;
                // "\303\251" comes through here twice, as 3 * 64 + 0 * 8 + 3 = 195 and 2 * 64 + 5
                // * 8 + 1 = 169, the two UTF-8 bytes of "é".
                for (qsizetype k = i; k < i + 3; ++k) {
                    const char16_t digit = inner[k].unicode();
                    octal = octal && digit >= u'0' && digit <= u'7';
                    value = value * 8 + (digit - u'0');
                }
                if (octal) {
                    bytes.append(char(value));
                    // Leaves `i` on the last digit, as the loop itself steps past it; the `break`
                    // then leaves the switch before the fallback.
                    i += 2;
                    break;
                }
            }
            // "\"", "\\" and anything unexpected: the character itself.
            bytes.append(QString(QChar(next)).toUtf8());
        }
    }
    // Decoded only once all bytes are there, because one character may be spread over several
    // escapes.
    return QString::fromUtf8(bytes);
}

} // namespace tovan::GitOutputParsers
