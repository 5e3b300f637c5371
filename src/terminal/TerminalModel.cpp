#include "TerminalModel.h"

#include <QChar>

#include <algorithm>
#include <cstring>

namespace tovan {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Columns a character takes, as terminals count them: combining marks none, East Asian wide
// and full-width forms and emoji two.
int charWidth(char32_t c)
{
    if (c < 0x300)
        return 1;
    const QChar::Category category = QChar::category(static_cast<char32_t>(c));
    if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing
        || (category == QChar::Other_Format && c != 0xAD) || (c >= 0x1160 && c <= 0x11FF))
        return 0;
    const bool wide = (c >= 0x1100 && c <= 0x115F) || c == 0x2329 || c == 0x232A
        || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF)
        || (c >= 0xFE10 && c <= 0xFE19) || (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF60)
        || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF)
        || (c >= 0x20000 && c <= 0x2FFFD) || (c >= 0x30000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

// DEC special graphics for 0x5F..0x7E.
constexpr char32_t kLineDrawing[] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

char32_t translate(char charset, char32_t c)
{
    if (charset == '0' && c >= 0x5F && c <= 0x7E)
        return kLineDrawing[c - 0x5F];
    if (charset == 'A' && c == '#')
        return 0x00A3;
    return c;
}

std::uint32_t cellWord(char32_t code, std::uint8_t attrs)
{
    return static_cast<std::uint32_t>(code) | (static_cast<std::uint32_t>(attrs) << 24);
}

} // namespace

// ---------------------------------------------------------------------------------------
// History

void TerminalModel::History::push(const Line& scrolled, int cols)
{
    line.resize(0);
    encodeCells(line, scrolled.cells.data(), std::min(scrolled.used, cols), scrolled.marks);
    line.append("\r\n");
    const qsizetype length = line.size();
    if (length > kHistoryBudget) {
        // No repaint could show it, nor what came before it.
        clear();
        return;
    }
    if (ring.isEmpty())
        ring = QByteArray(kHistoryBudget, Qt::Uninitialized);
    while (size + length > kHistoryBudget) {
        oldest = (oldest + lengths.front()) % kHistoryBudget;
        size -= lengths.front();
        lengths.pop_front();
    }
    const qsizetype at = (oldest + size) % kHistoryBudget;
    const qsizetype first = std::min(length, kHistoryBudget - at);
    std::memcpy(ring.data() + at, line.constData(), static_cast<std::size_t>(first));
    std::memcpy(ring.data(), line.constData() + first, static_cast<std::size_t>(length - first));
    size += length;
    lengths.push_back(static_cast<std::uint32_t>(length));
}

void TerminalModel::History::copyNewest(QByteArray& out, qsizetype bytes) const
{
    bytes = std::min(bytes, size);
    const qsizetype from = (oldest + size - bytes) % kHistoryBudget;
    const qsizetype first = std::min(bytes, kHistoryBudget - from);
    out.append(ring.constData() + from, first);
    out.append(ring.constData(), bytes - first);
}

void TerminalModel::History::clear()
{
    ring = QByteArray();
    line = QByteArray();
    oldest = size = 0;
    lengths.clear();
    lengths.shrink_to_fit();
}

// ---------------------------------------------------------------------------------------
// Set-up

TerminalModel::TerminalModel(int cols, int rows)
    : m_cols(std::max(cols, 1))
    , m_rows(std::max(rows, 1))
{
    m_main.lines.resize(static_cast<std::size_t>(m_rows));
    for (Line& l : m_main.lines)
        l.cells.resize(static_cast<std::size_t>(m_cols));
    m_scrollBottom = m_rows - 1;
    resetTabStops();
}

void TerminalModel::resetTabStops()
{
    m_tabStops.assign(static_cast<std::size_t>(m_cols), false);
    for (int c = 8; c < m_cols; c += 8)
        m_tabStops[static_cast<std::size_t>(c)] = true;
}

qsizetype TerminalModel::memoryBytes() const
{
    qsizetype bytes = 0;
    for (const Grid* g : { &m_main, &m_alt })
        for (const Line& l : g->lines)
            bytes += static_cast<qsizetype>(sizeof(Line) + l.cells.capacity() * sizeof(Cell)
                                            + l.marks.capacity() * sizeof(Mark));
    bytes += m_history.ring.capacity() + m_history.line.capacity()
        + static_cast<qsizetype>(m_history.lengths.size() * sizeof(std::uint32_t));
    bytes += static_cast<qsizetype>(m_tabStops.capacity() / 8) + m_title.capacity() + m_unfinished.capacity()
        + m_oscText.capacity();
    return bytes;
}

QString TerminalModel::rowText(int row) const
{
    QString text;
    if (row < 0 || row >= m_rows)
        return text;
    const Line& l = grid().line(row, m_rows);
    for (int x = 0; x < m_cols; ++x) {
        const Cell& cell = l.cells[static_cast<std::size_t>(x)];
        if (cell.continuation())
            continue;
        const char32_t code = cell.code() == 0 ? U' ' : cell.code();
        text += QString::fromUcs4(&code, 1);
        if (cell.marked())
            for (const Mark& mark : l.marks)
                if (mark.col == x)
                    text += QString::fromUcs4(&mark.code, 1);
    }
    return text;
}

// ---------------------------------------------------------------------------------------
// Input

void TerminalModel::feed(QByteArrayView bytes)
{
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    // Where the stream last stood between sequences within these bytes, if it did.
    const char* groundAt = atGround() ? p : nullptr;
    while (p < end) {
        if (m_parse == Parse::ground && m_utf8Needed == 0) {
            const char* run = p;
            while (p < end && static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x7F)
                ++p;
            if (p > run) {
                printAscii(run, p - run);
                groundAt = p;
                if (p == end)
                    break;
            }
        }
        step(static_cast<unsigned char>(*p++));
        if (atGround())
            groundAt = p;
    }
    if (atGround()) {
        m_unfinished.clear();
        m_unfinishedLost = false;
        return;
    }
    if (groundAt) {
        m_unfinished = QByteArray(groundAt, end - groundAt);
        m_unfinishedLost = false;
    } else if (!m_unfinishedLost) {
        m_unfinished.append(bytes);
    }
    // A long string (an image, say) is dropped rather than kept whole.
    if (m_unfinished.size() > kMaxUnfinished) {
        m_unfinished.clear();
        m_unfinishedLost = true;
    }
}

namespace {
bool plain(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7F) || c == '\r' || c == '\n';
}
} // namespace

qsizetype TerminalModel::skippable(QByteArrayView bytes) const
{
    // Plain lines from the screen's bottom scroll everything up and away: only when nothing
    // holds rows in place (the alternate screen, a scroll region) and no sequence is open.
    if (!atGround() || m_altActive || m_scrollTop != 0 || m_scrollBottom != m_rows - 1)
        return 0;
    // What the rest must hold: the history's budget, and a screen of full lines.
    const qsizetype rest = kHistoryBudget + qsizetype(m_rows) * (m_cols + 2);
    if (bytes.size() <= rest + 2)
        return 0;
    qsizetype plainEnd = 0;
    while (plainEnd < bytes.size() && plain(bytes[plainEnd]))
        ++plainEnd;
    // Cut after a CR LF, where the cursor stands at the start of a line.
    qsizetype cut = plainEnd - rest;
    while (cut >= 2 && !(bytes[cut - 1] == '\n' && bytes[cut - 2] == '\r'))
        --cut;
    if (cut < 2)
        return 0;
    const auto after = bytes.sliced(cut, plainEnd - cut);
    if (std::count(after.begin(), after.end(), '\n') < m_rows)
        return 0;
    return cut;
}

void TerminalModel::skip()
{
    // The skipped lines would have left the cursor on the bottom row, at its start; the rows
    // above are scrolled away by what follows before they are shown, unkept.
    m_history.clear();
    clearRows(0, m_rows);
    m_cursor.x = 0;
    m_cursor.y = m_rows - 1;
    m_cursor.pendingWrap = false;
    m_historyHeld = m_rows - 1;
}

void TerminalModel::resynchronize()
{
    m_parse = Parse::skipLine;
    m_utf8Needed = 0;
    m_unfinished.clear();
    m_unfinishedLost = true;
}

void TerminalModel::step(unsigned char c)
{
    // Controls act inside escape and control sequences too; ESC, CAN and SUB break them off.
    const auto anywhere = [this](unsigned char control) {
        if (control == 0x1B) {
            m_parse = Parse::escape;
            m_intermediates.clear();
        } else if (control == 0x18 || control == 0x1A) {
            m_parse = Parse::ground;
        } else {
            execute(control);
        }
    };

    switch (m_parse) {
    case Parse::ground:
        if (m_utf8Needed > 0) {
            if ((c & 0xC0) == 0x80) {
                m_utf8Code = (m_utf8Code << 6) | (c & 0x3F);
                if (--m_utf8Needed == 0) {
                    const bool valid = m_utf8Code >= m_utf8Min && m_utf8Code <= 0x10FFFF
                        && (m_utf8Code < 0xD800 || m_utf8Code > 0xDFFF);
                    print(valid ? m_utf8Code : kReplacement);
                }
                return;
            }
            m_utf8Needed = 0;
            print(kReplacement);
        }
        if (c < 0x20) {
            anywhere(c);
        } else if (c < 0x7F) {
            print(c);
        } else if (c == 0x7F) {
            // DEL does nothing
        } else if (c >= 0xC2 && c <= 0xDF) {
            m_utf8Code = c & 0x1F;
            m_utf8Needed = 1;
            m_utf8Min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            m_utf8Code = c & 0x0F;
            m_utf8Needed = 2;
            m_utf8Min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            m_utf8Code = c & 0x07;
            m_utf8Needed = 3;
            m_utf8Min = 0x10000;
        } else {
            print(kReplacement);
        }
        return;

    case Parse::escape:
        if (c < 0x20) {
            anywhere(c);
        } else if (c <= 0x2F) {
            m_intermediates.append(char(c));
            m_parse = Parse::escapeIntermediate;
        } else if (c == '[') {
            m_parse = Parse::csi;
            m_paramCount = 0;
            m_params.fill(-1);
            m_subParam.fill(false);
            m_private = 0;
            m_intermediates.clear();
        } else if (c == ']') {
            m_parse = Parse::osc;
            m_oscText.clear();
        } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
            m_parse = Parse::string;
        } else if (c < 0x7F) {
            m_parse = Parse::ground;
            dispatchEscape(c);
        }
        return;

    case Parse::escapeIntermediate:
        if (c < 0x20) {
            anywhere(c);
        } else if (c <= 0x2F) {
            m_intermediates.append(char(c));
        } else if (c < 0x7F) {
            m_parse = Parse::ground;
            dispatchEscape(c);
        }
        return;

    case Parse::csi:
        if (c < 0x20) {
            anywhere(c);
        } else if (c >= '0' && c <= '9') {
            if (!m_intermediates.isEmpty()) {
                m_parse = Parse::csiIgnore;
                return;
            }
            if (m_paramCount == 0)
                m_paramCount = 1;
            std::int32_t& param = m_params[static_cast<std::size_t>(m_paramCount - 1)];
            param = std::min<std::int32_t>(std::max(param, 0) * 10 + (c - '0'), 99999);
        } else if (c == ';' || c == ':') {
            if (!m_intermediates.isEmpty()) {
                m_parse = Parse::csiIgnore;
                return;
            }
            if (m_paramCount == 0)
                m_paramCount = 1;
            m_subParam[static_cast<std::size_t>(m_paramCount - 1)] = c == ':';
            if (m_paramCount < kMaxParams)
                ++m_paramCount;
        } else if (c >= '<' && c <= '?') {
            if (m_paramCount == 0 && m_private == 0 && m_intermediates.isEmpty())
                m_private = char(c);
            else
                m_parse = Parse::csiIgnore;
        } else if (c <= 0x2F) {
            m_intermediates.append(char(c));
        } else if (c < 0x7F) {
            m_parse = Parse::ground;
            dispatchCsi(c);
        }
        return;

    case Parse::csiIgnore:
        if (c < 0x20)
            anywhere(c);
        else if (c >= 0x40 && c < 0x7F)
            m_parse = Parse::ground;
        return;

    case Parse::osc:
        if (c == 0x07) {
            m_parse = Parse::ground;
            dispatchOsc();
        } else if (c == 0x1B) {
            m_parse = Parse::oscEscape;
        } else if (c == 0x18 || c == 0x1A) {
            m_parse = Parse::ground;
        } else if (c >= 0x20 && m_oscText.size() < kMaxOsc) {
            m_oscText.append(char(c));
        }
        return;

    case Parse::oscEscape:
        dispatchOsc();
        m_parse = Parse::escape;
        m_intermediates.clear();
        if (c == '\\')
            m_parse = Parse::ground;
        else
            step(c);
        return;

    case Parse::string:
        if (c == 0x1B)
            m_parse = Parse::stringEscape;
        else if (c == 0x18 || c == 0x1A)
            m_parse = Parse::ground;
        return;

    case Parse::stringEscape:
        if (c == '\\') {
            m_parse = Parse::ground;
        } else {
            m_parse = Parse::escape;
            m_intermediates.clear();
            step(c);
        }
        return;

    case Parse::skipLine:
        // The line it ends may have lost its carriage return with the rest.
        if (c == '\n') {
            m_parse = Parse::ground;
            execute(0x0D);
            execute(0x0A);
        }
        return;
    }
}

// ---------------------------------------------------------------------------------------
// Printing

TerminalModel::Cell TerminalModel::blankCell() const
{
    // Erased cells take the background colour in use (as xterm does), nothing else.
    Cell cell;
    cell.bg = m_cursor.pen.bg;
    return cell;
}

void TerminalModel::printAscii(const char* text, qsizetype length)
{
    const char charset = m_cursor.charsets.designated[static_cast<std::size_t>(m_cursor.charsets.shifted)];
    if (charset != 'B' || m_insert) {
        for (qsizetype i = 0; i < length; ++i)
            print(static_cast<unsigned char>(text[i]));
        return;
    }
    const Pen pen = m_cursor.pen;
    const std::uint32_t attrs = static_cast<std::uint32_t>(pen.attrs) << 24;
    qsizetype i = 0;
    while (i < length) {
        if (m_cursor.pendingWrap) {
            if (m_autoWrap) {
                line(m_cursor.y).wrapped = true;
                m_cursor.x = 0;
                lineFeed();
            }
            m_cursor.pendingWrap = false;
        }
        Line& l = line(m_cursor.y);
        // Halves of wide characters at the ends of the run would be left alone.
        const int from = m_cursor.x;
        const int fit = static_cast<int>(std::min<qsizetype>(length - i, m_cols - from));
        if (l.cells[static_cast<std::size_t>(from)].continuation() && from > 0)
            l.cells[static_cast<std::size_t>(from - 1)] = blankCell();
        if (!l.marks.empty())
            std::erase_if(l.marks, [&](const Mark& m) { return m.col >= from && m.col < from + fit; });
        Cell* cell = l.cells.data() + from;
        for (int k = 0; k < fit; ++k) {
            cell[k].word = static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k])) | attrs;
            cell[k].fg = pen.fg;
            cell[k].bg = pen.bg;
        }
        const int next = from + fit;
        markUsed(l, next);
        if (next < m_cols && l.cells[static_cast<std::size_t>(next)].continuation())
            l.cells[static_cast<std::size_t>(next)] = blankCell();
        i += fit;
        m_lastPrinted = static_cast<unsigned char>(text[i - 1]);
        if (next >= m_cols) {
            m_cursor.x = m_cols - 1;
            m_cursor.pendingWrap = m_autoWrap;
            if (!m_autoWrap) {
                // Without wrapping the rest overwrites the last column.
                if (i < length) {
                    cell[fit - 1].word
                        = static_cast<std::uint32_t>(static_cast<unsigned char>(text[length - 1])) | attrs;
                    m_lastPrinted = static_cast<unsigned char>(text[length - 1]);
                    i = length;
                }
            }
        } else {
            m_cursor.x = next;
        }
    }
}

void TerminalModel::print(char32_t code)
{
    if (code < 0x80)
        code = translate(m_cursor.charsets.designated[static_cast<std::size_t>(m_cursor.charsets.shifted)], code);
    const int width = charWidth(code);
    if (width == 0) {
        // A combining mark joins the character before the cursor.
        int x = m_cursor.pendingWrap ? m_cursor.x : m_cursor.x - 1;
        if (x < 0)
            return;
        Line& l = line(m_cursor.y);
        if (l.cells[static_cast<std::size_t>(x)].continuation() && x > 0)
            --x;
        l.cells[static_cast<std::size_t>(x)].word |= Cell::kMarks;
        if (l.marks.size() < 256)
            l.marks.push_back({ static_cast<std::uint16_t>(x), code });
        return;
    }
    if (m_cursor.pendingWrap) {
        if (m_autoWrap) {
            line(m_cursor.y).wrapped = true;
            m_cursor.x = 0;
            lineFeed();
        }
        m_cursor.pendingWrap = false;
    }
    if (width == 2 && m_cursor.x == m_cols - 1) {
        if (m_cols < 2)
            return;
        if (m_autoWrap) {
            line(m_cursor.y).wrapped = true;
            m_cursor.x = 0;
            lineFeed();
        } else {
            m_cursor.x = m_cols - 2;
        }
    }
    if (m_insert)
        insertCells(width);
    Line& l = line(m_cursor.y);
    const int x = m_cursor.x;
    const auto at = [&](int col) -> Cell& { return l.cells[static_cast<std::size_t>(col)]; };
    // What was half of a wide character becomes a blank.
    if (at(x).continuation() && x > 0)
        at(x - 1) = blankCell();
    const int last = x + width - 1;
    if (at(last).wide() && last + 1 < m_cols)
        at(last + 1) = blankCell();
    if (!l.marks.empty())
        std::erase_if(l.marks, [&](const Mark& m) { return m.col >= x && m.col <= last; });
    const Pen& pen = m_cursor.pen;
    markUsed(l, x + width);
    at(x) = Cell { cellWord(code, pen.attrs) | (width == 2 ? Cell::kWide : 0), pen.fg, pen.bg };
    if (width == 2)
        at(x + 1) = Cell { cellWord(0, pen.attrs) | Cell::kContinuation, pen.fg, pen.bg };
    m_lastPrinted = code;
    if (x + width >= m_cols) {
        m_cursor.x = m_cols - 1;
        m_cursor.pendingWrap = m_autoWrap;
    } else {
        m_cursor.x = x + width;
    }
}

// ---------------------------------------------------------------------------------------
// Controls and sequences

void TerminalModel::execute(unsigned char control)
{
    switch (control) {
    case 0x08: // BS
        if (m_cursor.pendingWrap)
            m_cursor.pendingWrap = false;
        else if (m_cursor.x > 0)
            --m_cursor.x;
        break;
    case 0x09: { // HT
        int x = m_cursor.x + 1;
        while (x < m_cols - 1 && !m_tabStops[static_cast<std::size_t>(x)])
            ++x;
        m_cursor.x = std::min(x, m_cols - 1);
        m_cursor.pendingWrap = false;
        break;
    }
    case 0x0A: // LF, VT, FF
    case 0x0B:
    case 0x0C:
        if (m_newline)
            m_cursor.x = 0;
        m_cursor.pendingWrap = false;
        lineFeed();
        break;
    case 0x0D: // CR
        m_cursor.x = 0;
        m_cursor.pendingWrap = false;
        break;
    case 0x0E: // SO
        m_cursor.charsets.shifted = 1;
        break;
    case 0x0F: // SI
        m_cursor.charsets.shifted = 0;
        break;
    default: // BEL and the rest change nothing that is shown
        break;
    }
}

void TerminalModel::dispatchEscape(unsigned char final)
{
    if (!m_intermediates.isEmpty()) {
        const char first = m_intermediates.front();
        if (first >= '(' && first <= '+' && m_intermediates.size() == 1) {
            m_cursor.charsets.designated[static_cast<std::size_t>(first - '(')] = char(final);
        } else if (first == '#' && final == '8') { // DECALN
            m_scrollTop = 0;
            m_scrollBottom = m_rows - 1;
            for (int y = 0; y < m_rows; ++y) {
                Line& l = line(y);
                l.marks.clear();
                l.wrapped = false;
                for (Cell& cell : l.cells)
                    cell = Cell { 'E', kDefaultColor, kDefaultColor };
                l.used = m_cols;
            }
            moveTo(0, 0);
        }
        return;
    }
    switch (final) {
    case '7':
        saveCursor();
        break;
    case '8':
        restoreCursor();
        break;
    case 'D': // IND
        m_cursor.pendingWrap = false;
        lineFeed();
        break;
    case 'E': // NEL
        m_cursor.x = 0;
        m_cursor.pendingWrap = false;
        lineFeed();
        break;
    case 'H': // HTS
        m_tabStops[static_cast<std::size_t>(m_cursor.x)] = true;
        break;
    case 'M': // RI
        m_cursor.pendingWrap = false;
        reverseIndex();
        break;
    case 'c': // RIS
        fullReset();
        break;
    case '=':
        m_keypad = true;
        break;
    case '>':
        m_keypad = false;
        break;
    default:
        break;
    }
}

namespace {
int countOr1(std::int32_t param)
{
    return param <= 0 ? 1 : param;
}
} // namespace

void TerminalModel::dispatchCsi(unsigned char final)
{
    const auto param = [this](int i, std::int32_t otherwise) {
        return i < m_paramCount && m_params[static_cast<std::size_t>(i)] >= 0 ? m_params[static_cast<std::size_t>(i)]
                                                                              : otherwise;
    };
    const int n = countOr1(param(0, 1));
    const char intermediate = m_intermediates.isEmpty() ? 0 : m_intermediates.front();

    if (intermediate == ' ' && final == 'q' && m_private == 0) {
        m_cursorStyle = param(0, 0);
        return;
    }
    if (intermediate == '!' && final == 'p') {
        softReset();
        return;
    }
    if (intermediate != 0)
        return;
    if (m_private == '?') {
        if (final == 'h' || final == 'l')
            setPrivateModes(final == 'h');
        else if (final == 'J' || final == 'K')
            m_private = 0; // DECSED/DECSEL: as ED/EL here
        if (m_private != 0)
            return;
    } else if (m_private != 0) {
        return;
    }

    switch (final) {
    case '@': // ICH
        insertCells(n);
        break;
    case 'A': // CUU
        moveTo(m_cursor.x,
               m_cursor.y >= m_scrollTop ? std::max(m_cursor.y - n, m_scrollTop) : std::max(m_cursor.y - n, 0));
        break;
    case 'B': // CUD
    case 'e': // VPR
        moveTo(m_cursor.x,
               m_cursor.y <= m_scrollBottom ? std::min(m_cursor.y + n, m_scrollBottom)
                                            : std::min(m_cursor.y + n, m_rows - 1));
        break;
    case 'C': // CUF
    case 'a': // HPR
        moveTo(m_cursor.x + n, m_cursor.y);
        break;
    case 'D': // CUB
        moveTo(m_cursor.x - n, m_cursor.y);
        break;
    case 'E': // CNL
        moveTo(0,
               m_cursor.y <= m_scrollBottom ? std::min(m_cursor.y + n, m_scrollBottom)
                                            : std::min(m_cursor.y + n, m_rows - 1));
        break;
    case 'F': // CPL
        moveTo(0, m_cursor.y >= m_scrollTop ? std::max(m_cursor.y - n, m_scrollTop) : std::max(m_cursor.y - n, 0));
        break;
    case 'G': // CHA
    case '`': // HPA
        moveTo(n - 1, m_cursor.y);
        break;
    case 'H': // CUP
    case 'f': // HVP
        moveToOrigin(countOr1(param(1, 1)) - 1, n - 1);
        break;
    case 'd': // VPA
        moveToOrigin(m_cursor.x, n - 1);
        break;
    case 'I': // CHT
        for (int i = 0; i < n; ++i)
            execute(0x09);
        break;
    case 'Z': { // CBT
        int x = m_cursor.x;
        for (int i = 0; i < n && x > 0; ++i) {
            --x;
            while (x > 0 && !m_tabStops[static_cast<std::size_t>(x)])
                --x;
        }
        moveTo(x, m_cursor.y);
        break;
    }
    case 'J': { // ED
        const int mode = param(0, 0);
        const Cell blank = blankCell();
        if (mode == 0) {
            clearCells(line(m_cursor.y), m_cursor.x, m_cols, blank);
            clearRows(m_cursor.y + 1, m_rows);
        } else if (mode == 1) {
            clearRows(0, m_cursor.y);
            clearCells(line(m_cursor.y), 0, m_cursor.x + 1, blank);
        } else if (mode == 2) {
            clearRows(0, m_rows);
        } else if (mode == 3) {
            m_history.clear();
        }
        break;
    }
    case 'K': { // EL
        const int mode = param(0, 0);
        const Cell blank = blankCell();
        Line& l = line(m_cursor.y);
        if (mode == 0)
            clearCells(l, m_cursor.x, m_cols, blank);
        else if (mode == 1)
            clearCells(l, 0, m_cursor.x + 1, blank);
        else if (mode == 2)
            clearCells(l, 0, m_cols, blank);
        break;
    }
    case 'L': // IL
    case 'M': // DL
        if (m_cursor.y >= m_scrollTop && m_cursor.y <= m_scrollBottom) {
            if (final == 'L')
                scrollDown(m_cursor.y, m_scrollBottom, n);
            else
                scrollUp(m_cursor.y, m_scrollBottom, n);
            moveTo(0, m_cursor.y);
        }
        break;
    case 'P': // DCH
        deleteCells(n);
        break;
    case 'S': // SU
        scrollUp(m_scrollTop, m_scrollBottom, n);
        break;
    case 'T': // SD
        if (m_paramCount <= 1)
            scrollDown(m_scrollTop, m_scrollBottom, n);
        break;
    case 'X': // ECH
        clearCells(line(m_cursor.y), m_cursor.x, std::min(m_cursor.x + n, m_cols), blankCell());
        m_cursor.pendingWrap = false;
        break;
    case 'b': // REP
        if (m_lastPrinted != 0)
            for (int i = 0; i < std::min(n, 65535); ++i)
                print(m_lastPrinted);
        break;
    case 'g': { // TBC
        const int mode = param(0, 0);
        if (mode == 0)
            m_tabStops[static_cast<std::size_t>(m_cursor.x)] = false;
        else if (mode == 3)
            std::fill(m_tabStops.begin(), m_tabStops.end(), false);
        break;
    }
    case 'h':
    case 'l':
        setModes(final == 'h');
        break;
    case 'm':
        selectGraphics();
        break;
    case 'r': { // DECSTBM
        const int top = countOr1(param(0, 1)) - 1;
        const int bottom = std::min(param(1, m_rows) <= 0 ? m_rows : param(1, m_rows), m_rows) - 1;
        if (top < bottom) {
            m_scrollTop = top;
            m_scrollBottom = bottom;
            moveToOrigin(0, 0);
        }
        break;
    }
    case 's': // SCOSC
        saveCursor();
        break;
    case 'u': // SCORC
        restoreCursor();
        break;
    default: // reports and window operations are the phone's terminal's to answer
        break;
    }
}

void TerminalModel::setModes(bool set)
{
    for (int i = 0; i < std::max(m_paramCount, 1); ++i) {
        const std::int32_t mode = m_params[static_cast<std::size_t>(i)];
        if (mode == 4)
            m_insert = set;
        else if (mode == 20)
            m_newline = set;
    }
}

void TerminalModel::setPrivateModes(bool set)
{
    for (int i = 0; i < std::max(m_paramCount, 1); ++i) {
        const std::int32_t mode = m_params[static_cast<std::size_t>(i)];
        switch (mode) {
        case 1:
            m_cursorKeys = set;
            break;
        case 5:
            m_reverseVideo = set;
            break;
        case 6:
            m_cursor.originMode = set;
            moveToOrigin(0, 0);
            break;
        case 7:
            m_autoWrap = set;
            if (!set)
                m_cursor.pendingWrap = false;
            break;
        case 12:
            m_cursorBlink = set;
            break;
        case 25:
            m_cursorVisible = set;
            break;
        case 9:
        case 1000:
        case 1002:
        case 1003:
            m_mouseTracking = set ? mode : 0;
            break;
        case 1004:
            m_focusEvents = set;
            break;
        case 1005:
        case 1006:
        case 1015:
            if (set)
                m_mouseEncoding = mode;
            else if (m_mouseEncoding == mode)
                m_mouseEncoding = 0;
            break;
        case 47:
            switchScreen(set, false);
            break;
        case 1047:
            switchScreen(set, !set);
            break;
        case 1048:
            if (set)
                saveCursor();
            else
                restoreCursor();
            break;
        case 1049:
            if (set) {
                if (!m_altActive) {
                    saveCursor();
                    switchScreen(true, true);
                }
            } else if (m_altActive) {
                switchScreen(false, true);
                restoreCursor();
            }
            break;
        case 2004:
            m_bracketedPaste = set;
            break;
        default:
            break;
        }
    }
}

void TerminalModel::selectGraphics()
{
    Pen& pen = m_cursor.pen;
    const int count = std::max(m_paramCount, 1);
    const auto at = [this](int i) { return m_params[static_cast<std::size_t>(i)]; };
    for (int i = 0; i < count; ++i) {
        const std::int32_t p = std::max(at(i), 0);
        // 38/48: 5;N or 2;R;G;B, or the same with ':' (where 2 may have a colour space first).
        const auto extended = [&](std::uint32_t& colour) {
            const auto part = [&](int k) { return static_cast<std::uint32_t>(std::clamp(at(k), 0, 255)); };
            if (m_subParam[static_cast<std::size_t>(i)]) {
                int last = i;
                while (last + 1 < count && m_subParam[static_cast<std::size_t>(last)])
                    ++last;
                const int subs = last - i;
                if (subs >= 2 && at(i + 1) == 5)
                    colour = kIndexed | part(i + 2);
                else if (subs >= 4 && at(i + 1) == 2)
                    colour = kRgb | (part(last - 2) << 16) | (part(last - 1) << 8) | part(last);
                i = last;
            } else if (i + 2 < count && at(i + 1) == 5) {
                colour = kIndexed | part(i + 2);
                i += 2;
            } else if (i + 4 < count && at(i + 1) == 2) {
                colour = kRgb | (part(i + 2) << 16) | (part(i + 3) << 8) | part(i + 4);
                i += 4;
            } else {
                i = count; // malformed: the rest says nothing either
            }
        };
        if (m_subParam[static_cast<std::size_t>(i)] && p != 38 && p != 48) {
            // 4:N underline styles: any but 0 is underlined; other sub-parameters are skipped.
            if (p == 4 && i + 1 < count) {
                if (at(i + 1) == 0)
                    pen.attrs &= ~underline;
                else
                    pen.attrs |= underline;
            }
            while (i < count - 1 && m_subParam[static_cast<std::size_t>(i)])
                ++i;
            continue;
        }
        switch (p) {
        case 0:
            pen = Pen {};
            break;
        case 1:
            pen.attrs |= bold;
            break;
        case 2:
            pen.attrs |= dim;
            break;
        case 3:
            pen.attrs |= italic;
            break;
        case 4:
        case 21:
            pen.attrs |= underline;
            break;
        case 5:
        case 6:
            pen.attrs |= blink;
            break;
        case 7:
            pen.attrs |= reverse;
            break;
        case 8:
            pen.attrs |= invisible;
            break;
        case 9:
            pen.attrs |= strike;
            break;
        case 22:
            pen.attrs &= ~(bold | dim);
            break;
        case 23:
            pen.attrs &= ~italic;
            break;
        case 24:
            pen.attrs &= ~underline;
            break;
        case 25:
            pen.attrs &= ~blink;
            break;
        case 27:
            pen.attrs &= ~reverse;
            break;
        case 28:
            pen.attrs &= ~invisible;
            break;
        case 29:
            pen.attrs &= ~strike;
            break;
        case 38:
            extended(pen.fg);
            break;
        case 39:
            pen.fg = kDefaultColor;
            break;
        case 48:
            extended(pen.bg);
            break;
        case 49:
            pen.bg = kDefaultColor;
            break;
        default:
            if (p >= 30 && p <= 37)
                pen.fg = kIndexed | static_cast<std::uint32_t>(p - 30);
            else if (p >= 40 && p <= 47)
                pen.bg = kIndexed | static_cast<std::uint32_t>(p - 40);
            else if (p >= 90 && p <= 97)
                pen.fg = kIndexed | static_cast<std::uint32_t>(p - 90 + 8);
            else if (p >= 100 && p <= 107)
                pen.bg = kIndexed | static_cast<std::uint32_t>(p - 100 + 8);
            break;
        }
    }
}

void TerminalModel::dispatchOsc()
{
    // 0 and 2 set the window title; the icon name and the rest are not shown.
    const qsizetype semicolon = m_oscText.indexOf(';');
    if (semicolon < 0)
        return;
    const QByteArrayView command = QByteArrayView(m_oscText).first(semicolon);
    if (command == "0" || command == "2")
        m_title = m_oscText.mid(semicolon + 1);
}

// ---------------------------------------------------------------------------------------
// Screen operations

namespace {
bool asNew(const TerminalModel::Cell& cell)
{
    return cell.word == 0 && cell.fg == TerminalModel::kDefaultColor && cell.bg == TerminalModel::kDefaultColor;
}
} // namespace

void TerminalModel::clearCells(Line& l, int from, int to, const Cell& blank)
{
    from = std::clamp(from, 0, m_cols);
    to = std::clamp(to, 0, m_cols);
    if (from >= to)
        return;
    // A wide character cut in two loses both halves.
    if (l.cells[static_cast<std::size_t>(from)].continuation() && from > 0)
        l.cells[static_cast<std::size_t>(from - 1)] = blank;
    if (to < m_cols && l.cells[static_cast<std::size_t>(to)].continuation())
        l.cells[static_cast<std::size_t>(to)] = blank;
    if (asNew(blank)) {
        // Cells past `used` are blank already.
        if (from < l.used) {
            std::fill(l.cells.begin() + from, l.cells.begin() + std::min(to, l.used), blank);
            if (to >= l.used)
                l.used = from;
        }
    } else {
        std::fill(l.cells.begin() + from, l.cells.begin() + to, blank);
        markUsed(l, to);
    }
    if (!l.marks.empty())
        std::erase_if(l.marks, [&](const Mark& m) { return m.col >= from && m.col < to; });
    if (to == m_cols)
        l.wrapped = false;
}

void TerminalModel::clearLine(Line& l, const Cell& blank)
{
    if (asNew(blank)) {
        std::fill(l.cells.begin(), l.cells.begin() + std::min<int>(l.used, static_cast<int>(l.cells.size())), blank);
        l.used = 0;
    } else {
        std::fill(l.cells.begin(), l.cells.end(), blank);
        l.used = static_cast<int>(l.cells.size());
    }
    l.marks.clear();
    l.wrapped = false;
}

void TerminalModel::clearRows(int from, int to)
{
    const Cell blank = blankCell();
    for (int y = std::max(from, 0); y < std::min(to, m_rows); ++y)
        clearLine(line(y), blank);
}

void TerminalModel::lineFeed()
{
    if (m_cursor.y == m_scrollBottom)
        scrollUp(m_scrollTop, m_scrollBottom, 1);
    else if (m_cursor.y < m_rows - 1)
        ++m_cursor.y;
}

void TerminalModel::reverseIndex()
{
    if (m_cursor.y == m_scrollTop)
        scrollDown(m_scrollTop, m_scrollBottom, 1);
    else if (m_cursor.y > 0)
        --m_cursor.y;
}

void TerminalModel::scrollUp(int top, int bottom, int count)
{
    Grid& g = grid();
    const Cell blank = blankCell();
    const int height = bottom - top + 1;
    count = std::min(count, height);
    if (top == 0 && bottom == m_rows - 1) {
        // The whole screen: turn the ring; what leaves the normal screen is history.
        for (int i = 0; i < count; ++i) {
            Line& leaving = g.line(0, m_rows);
            if (m_historyHeld > 0)
                --m_historyHeld;
            else if (!m_altActive)
                m_history.push(leaving, m_cols);
            clearLine(leaving, blank);
            g.top = g.top + 1 == m_rows ? 0 : g.top + 1;
        }
        return;
    }
    for (int y = top; y <= bottom - count; ++y)
        std::swap(g.line(y, m_rows), g.line(y + count, m_rows));
    for (int y = bottom - count + 1; y <= bottom; ++y)
        clearLine(g.line(y, m_rows), blank);
}

void TerminalModel::scrollDown(int top, int bottom, int count)
{
    Grid& g = grid();
    const Cell blank = blankCell();
    const int height = bottom - top + 1;
    count = std::min(count, height);
    for (int y = bottom; y >= top + count; --y)
        std::swap(g.line(y, m_rows), g.line(y - count, m_rows));
    for (int y = top; y < top + count; ++y)
        clearLine(g.line(y, m_rows), blank);
}

void TerminalModel::insertCells(int count)
{
    Line& l = line(m_cursor.y);
    const int x = m_cursor.x;
    count = std::min(count, m_cols - x);
    const Cell blank = blankCell();
    if (l.cells[static_cast<std::size_t>(x)].continuation() && x > 0)
        l.cells[static_cast<std::size_t>(x - 1)] = blank;
    std::move_backward(l.cells.begin() + x, l.cells.end() - count, l.cells.end());
    std::fill(l.cells.begin() + x, l.cells.begin() + x + count, blank);
    l.used = std::min(m_cols, l.used + count);
    if (!asNew(blank))
        markUsed(l, x + count);
    if (l.cells.back().wide())
        l.cells.back() = blank;
    for (Mark& m : l.marks)
        if (m.col >= x)
            m.col = static_cast<std::uint16_t>(m.col + count);
    std::erase_if(l.marks, [&](const Mark& m) { return m.col >= m_cols; });
    l.wrapped = false;
    m_cursor.pendingWrap = false;
}

void TerminalModel::deleteCells(int count)
{
    Line& l = line(m_cursor.y);
    const int x = m_cursor.x;
    count = std::min(count, m_cols - x);
    const Cell blank = blankCell();
    if (l.cells[static_cast<std::size_t>(x)].continuation() && x > 0)
        l.cells[static_cast<std::size_t>(x - 1)] = blank;
    if (x + count < m_cols && l.cells[static_cast<std::size_t>(x + count)].continuation())
        l.cells[static_cast<std::size_t>(x + count)] = blank;
    std::move(l.cells.begin() + x + count, l.cells.end(), l.cells.begin() + x);
    std::fill(l.cells.end() - count, l.cells.end(), blank);
    if (!asNew(blank))
        l.used = m_cols;
    std::erase_if(l.marks, [&](const Mark& m) { return m.col >= x && m.col < x + count; });
    for (Mark& m : l.marks)
        if (m.col >= x + count)
            m.col = static_cast<std::uint16_t>(m.col - count);
    l.wrapped = false;
    m_cursor.pendingWrap = false;
}

void TerminalModel::moveTo(int x, int y)
{
    m_cursor.x = std::clamp(x, 0, m_cols - 1);
    m_cursor.y = std::clamp(y, 0, m_rows - 1);
    m_cursor.pendingWrap = false;
}

void TerminalModel::moveToOrigin(int x, int y)
{
    if (m_cursor.originMode)
        moveTo(x, std::clamp(y + m_scrollTop, m_scrollTop, m_scrollBottom));
    else
        moveTo(x, y);
}

void TerminalModel::saveCursor()
{
    grid().saved = m_cursor;
}

void TerminalModel::restoreCursor()
{
    if (const auto& saved = grid().saved) {
        m_cursor = *saved;
        m_cursor.x = std::min(m_cursor.x, m_cols - 1);
        m_cursor.y = std::min(m_cursor.y, m_rows - 1);
    } else {
        // As xterm: nothing saved restores the home position and the default pen.
        m_cursor = Cursor {};
    }
}

void TerminalModel::switchScreen(bool alternate, bool clearAlternate)
{
    if (alternate == m_altActive) {
        if (alternate && clearAlternate)
            clearRows(0, m_rows);
        return;
    }
    if (alternate) {
        m_alt.lines.assign(static_cast<std::size_t>(m_rows), Line {});
        for (Line& l : m_alt.lines)
            l.cells.assign(static_cast<std::size_t>(m_cols), Cell {});
        m_alt.top = 0;
        m_alt.saved.reset();
        m_altActive = true;
    } else {
        // The alternate screen's content is not kept once it is left.
        (void)clearAlternate;
        m_altActive = false;
        m_alt.lines = {};
        m_alt.saved.reset();
    }
}

void TerminalModel::fullReset()
{
    if (m_altActive)
        switchScreen(false, true);
    m_main.saved.reset();
    m_main.top = 0;
    for (Line& l : m_main.lines)
        clearLine(l, Cell {});
    m_cursor = Cursor {};
    m_scrollTop = 0;
    m_scrollBottom = m_rows - 1;
    resetTabStops();
    m_autoWrap = true;
    m_insert = m_newline = m_cursorKeys = m_keypad = m_cursorBlink = m_reverseVideo = false;
    m_bracketedPaste = m_focusEvents = false;
    m_cursorVisible = true;
    m_mouseTracking = m_mouseEncoding = m_cursorStyle = 0;
    m_lastPrinted = 0;
    m_historyHeld = 0;
}

void TerminalModel::softReset()
{
    m_cursorVisible = true;
    m_insert = false;
    m_cursor.originMode = false;
    m_autoWrap = true;
    m_cursorKeys = false;
    m_keypad = false;
    m_scrollTop = 0;
    m_scrollBottom = m_rows - 1;
    m_cursor.pen = Pen {};
    m_cursor.charsets = Charsets {};
    m_cursor.pendingWrap = false;
    grid().saved.reset();
}

// ---------------------------------------------------------------------------------------
// Resize

void TerminalModel::resizeGrid(Grid& g, int oldRows, int cols, int rows, History* history, int& cursorY)
{
    if (g.lines.empty())
        return;
    // Lines in screen order, oldest at the top.
    std::rotate(g.lines.begin(), g.lines.begin() + g.top, g.lines.end());
    g.top = 0;
    // Fewer rows: lines above the cursor leave at the top (into history), then at the bottom.
    if (rows < oldRows) {
        const int leaving = std::max(0, cursorY - rows + 1);
        for (int i = 0; i < leaving; ++i)
            if (history)
                history->push(g.lines[static_cast<std::size_t>(i)],
                              static_cast<int>(g.lines[static_cast<std::size_t>(i)].cells.size()));
        g.lines.erase(g.lines.begin(), g.lines.begin() + leaving);
        cursorY -= leaving;
        g.lines.resize(static_cast<std::size_t>(rows));
    } else {
        g.lines.resize(static_cast<std::size_t>(rows));
    }
    for (Line& l : g.lines) {
        const int old = static_cast<int>(l.cells.size());
        l.cells.resize(static_cast<std::size_t>(cols));
        l.used = std::min(l.used, cols);
        if (cols < old) {
            if (l.cells.back().wide())
                l.cells.back() = Cell {};
            std::erase_if(l.marks, [&](const Mark& m) { return m.col >= cols; });
            l.wrapped = false;
        }
    }
    if (g.saved) {
        g.saved->x = std::min(g.saved->x, cols - 1);
        g.saved->y = std::min(g.saved->y, rows - 1);
    }
}

void TerminalModel::resize(int cols, int rows)
{
    cols = std::clamp(cols, 1, 4096);
    rows = std::clamp(rows, 1, 4096);
    if (cols == m_cols && rows == m_rows)
        return;
    int mainCursor = m_altActive ? (m_main.saved ? m_main.saved->y : 0) : m_cursor.y;
    int altCursor = m_cursor.y;
    resizeGrid(m_main, m_rows, cols, rows, &m_history, mainCursor);
    if (m_altActive)
        resizeGrid(m_alt, m_rows, cols, rows, nullptr, altCursor);
    const int oldCols = m_cols;
    m_cols = cols;
    m_rows = rows;
    m_cursor.y = std::clamp(m_altActive ? altCursor : mainCursor, 0, rows - 1);
    if (m_altActive && m_main.saved)
        m_main.saved->y = std::clamp(mainCursor, 0, rows - 1);
    if (m_cursor.x >= cols || m_cursor.pendingWrap) {
        m_cursor.x = std::min(m_cursor.x, cols - 1);
        m_cursor.pendingWrap = false;
    }
    m_scrollTop = 0;
    m_scrollBottom = rows - 1;
    m_tabStops.resize(static_cast<std::size_t>(cols), false);
    for (int c = (oldCols + 7) / 8 * 8; c < cols; c += 8)
        m_tabStops[static_cast<std::size_t>(c)] = true;
}

} // namespace tovan
