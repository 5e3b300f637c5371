// TerminalModel::repaint: the bytes that bring a fresh terminal to the model's state.
#include "TerminalModel.h"

#include <charconv>
#include <vector>

namespace tovan {

namespace {

// Serves the single cell that repaint prints again for a waiting cursor; runs of text go through
// TextRun::put, which has the same byte layout, so a change to one belongs in both. U+00E9 takes
// the second branch: 0xE9 >> 6 is 3 and the low six bits are 0x29, giving 0xC3 0xA9.
void appendUtf8(QByteArray& out, char32_t c)
{
    if (c < 0x80) {
        out.append(char(c));
    } else if (c < 0x800) {
        out.append(char(0xC0 | (c >> 6)));
        out.append(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.append(char(0xE0 | (c >> 12)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    } else {
        out.append(char(0xF0 | (c >> 18)));
        out.append(char(0x80 | ((c >> 12) & 0x3F)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    }
}

void appendNumber(QByteArray& out, int n)
{
    // Twelve bytes hold the longest int, the eleven characters of -2147483648, so the conversion
    // cannot run out of room. It writes no terminator, hence the explicit length.
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end - digits);
}

// Adds one colour to a sequence that appendPen has already begun with a reset, so the default
// colour needs no bytes. For a foreground (30, 90, 38), index 1 gives ";31", index 9 gives 90 + 9
// - 8 = ";91", index 200 gives ";38;5;200", and a direct colour with low bytes FF8000 gives
// ";38;2;255;128;0".
void appendColour(QByteArray& out, std::uint32_t colour, int base, int brightBase, int extended)
{
    if (colour == TerminalModel::kDefaultColor)
        return;
    out.append(';');
    if ((colour & 0xFF000000u) == TerminalModel::kIndexed) {
        const int index = static_cast<int>(colour & 0xFF);
        // The eight and the bright eight as terminals name them; they are the same colours.
        if (index < 8) {
            appendNumber(out, base + index);
        } else if (index < 16) {
            appendNumber(out, brightBase + index - 8);
        } else {
            appendNumber(out, extended);
            out.append(";5;");
            appendNumber(out, index);
        }
        return;
    }
    appendNumber(out, extended);
    out.append(";2;");
    appendNumber(out, static_cast<int>((colour >> 16) & 0xFF));
    out.append(';');
    appendNumber(out, static_cast<int>((colour >> 8) & 0xFF));
    out.append(';');
    appendNumber(out, static_cast<int>(colour & 0xFF));
}

// The whole pen from a reset, so the result does not depend on what came before.
void appendPen(QByteArray& out, const TerminalModel::Pen& pen)
{
    out.append("\x1b[0");
    // Every code carries its own leading semicolon, as each follows the 0 of the reset. Bold with
    // foreground index 1 becomes ESC[0;1;31m.
    static constexpr std::pair<std::uint8_t, const char*> kAttributes[] = {
        { TerminalModel::bold, ";1" },      { TerminalModel::dim, ";2" },    { TerminalModel::italic, ";3" },
        { TerminalModel::underline, ";4" }, { TerminalModel::blink, ";5" },  { TerminalModel::reverse, ";7" },
        { TerminalModel::invisible, ";8" }, { TerminalModel::strike, ";9" },
    };
    for (const auto& [attribute, code] : kAttributes)
        if (pen.attrs & attribute)
            out.append(code);
    appendColour(out, pen.fg, 30, 90, 38);
    appendColour(out, pen.bg, 40, 100, 48);
    out.append('m');
}

// Takes a row and column counted from 0, where the terminal counts from 1. Under origin mode the
// terminal counts rows from the top of the scroll region, so the caller must subtract that first.
void appendPosition(QByteArray& out, int row, int col)
{
    out.append("\x1b[");
    appendNumber(out, row + 1);
    out.append(';');
    appendNumber(out, col + 1);
    out.append('H');
}

// Text gathered in a small buffer and handed to the output in runs: a line of history is
// encoded as it scrolls off, so this runs for every line a shell prints.
class TextRun {
public:
    explicit TextRun(QByteArray& out)
        : m_out(out)
    {
    }
    ~TextRun() { flush(); }

    void flush()
    {
        m_out.append(m_buffer, m_size);
        m_size = 0;
    }
    void putAscii(char c)
    {
        if (m_size == static_cast<int>(sizeof m_buffer))
            flush();
        m_buffer[m_size++] = c;
    }
    void put(char32_t c)
    {
        // A character takes up to four bytes and must not be split, so the buffer is emptied once
        // more than 508 are used: at 508 the last four still fit.
        if (m_size > static_cast<int>(sizeof m_buffer) - 4)
            flush();
        char* d = m_buffer + m_size;
        if (c < 0x80) {
            d[0] = char(c);
            m_size += 1;
        } else if (c < 0x800) {
            d[0] = char(0xC0 | (c >> 6));
            d[1] = char(0x80 | (c & 0x3F));
            m_size += 2;
        } else if (c < 0x10000) {
            d[0] = char(0xE0 | (c >> 12));
            d[1] = char(0x80 | ((c >> 6) & 0x3F));
            d[2] = char(0x80 | (c & 0x3F));
            m_size += 3;
        } else {
            d[0] = char(0xF0 | (c >> 18));
            d[1] = char(0x80 | ((c >> 12) & 0x3F));
            d[2] = char(0x80 | ((c >> 6) & 0x3F));
            d[3] = char(0x80 | (c & 0x3F));
            m_size += 4;
        }
    }

private:
    QByteArray& m_out;
    char m_buffer[512];
    int m_size = 0;
};

// One line's cells up to the last that shows anything, pens included, ending with the
// default pen.
void appendCells(QByteArray& out, const TerminalModel::Cell* cells, int length,
                 const std::vector<TerminalModel::Mark>& marks)
{
    using Pen = TerminalModel::Pen;
    // A line with nothing to show ends at length 0 and yields no bytes at all, which repaint
    // relies on to skip rows of the alternate screen.
    while (length > 0 && cells[length - 1].blank())
        --length;
    Pen current;
    TextRun text(out);
    int x = 0;
    while (x < length) {
        const TerminalModel::Cell& cell = cells[x];
        if (cell.fg != current.fg || cell.bg != current.bg || cell.attrs() != current.attrs) {
            // Pens go straight to the output, so the text gathered in the old pen has to get there
            // first.
            text.flush();
            current = cell.pen();
            appendPen(out, current);
        }
        // The common case: ASCII in the pen just set, a character a cell.
        const std::uint32_t ascii = static_cast<std::uint32_t>(current.attrs) << 24;
        // One comparison tests three things: the top byte equals the current attributes, the low
        // seven bits are free to vary, and every bit between is clear. A cell with anything set in
        // between leaves the loop for the slower path below.
        for (; x < length; ++x) {
            const TerminalModel::Cell& next = cells[x];
            if ((next.word & ~0x7Fu) != ascii || next.fg != current.fg || next.bg != current.bg)
                break;
            const char c = char(next.word & 0x7F);
            text.putAscii(c == 0 ? ' ' : c);
        }
        // The run stopped at the end of the line or at a change of pen; the outer loop deals with
        // both. Otherwise this cell has the current pen but needs more than one ASCII byte.
        if (x == length || cells[x].fg != current.fg || cells[x].bg != current.bg || cells[x].attrs() != current.attrs)
            continue;
        // A continuation cell writes nothing, since the character before it already covers its
        // column. Marks follow their base character and are found by its column.
        if (!cells[x].continuation()) {
            text.put(cells[x].code() == 0 ? U' ' : cells[x].code());
            if (cells[x].marked())
                for (const TerminalModel::Mark& mark : marks)
                    if (mark.col == x)
                        text.put(mark.code);
        }
        ++x;
    }
    // The buffer's destructor would flush too late, putting the text after the reset.
    text.flush();
    if (!(current == Pen {}))
        out.append("\x1b[0m");
}

void appendCharsets(QByteArray& out, const std::array<char, 4>& designated, int shifted)
{
    // '(' + g runs through ( ) * + for G0 to G3, so '0' designated to G1 is sent as ESC ) 0. 'B',
    // which is ASCII, is skipped as the state a reset terminal already has.
    for (int g = 0; g < 4; ++g) {
        if (designated[static_cast<std::size_t>(g)] == 'B')
            continue;
        out.append('\x1b');
        out.append(char('(' + g));
        out.append(designated[static_cast<std::size_t>(g)]);
    }
    if (shifted == 1)
        out.append('\x0e');
}

} // namespace

void TerminalModel::encodeCells(QByteArray& out, const Cell* cells, int length, const std::vector<Mark>& marks)
{
    appendCells(out, cells, length, marks);
}

void TerminalModel::encodeLine(QByteArray& out, const Line& line) const
{
    // Whichever is smaller, the width or the used length, bounds the line, so cells beyond the
    // current width are not painted.
    encodeCells(out, line.cells.data(), std::min<int>(m_cols, line.used), line.marks);
}

// Puts a saved cursor into the terminal's DECSC slot, and leaves the pen and character sets
// at their defaults for what is painted next.
void TerminalModel::encodeCursor(QByteArray& out, const Cursor& cursor) const
{
    // ESC 7 stores whatever is current, so position, pen and character sets must all be in place
    // before it.
    appendPosition(out, cursor.y, cursor.x);
    appendPen(out, cursor.pen);
    appendCharsets(out, cursor.charsets.designated, cursor.charsets.shifted);
    // The literal is split because a hex escape takes every hex digit after it, and the 7 would
    // become part of the escape.
    out.append("\x1b"
               "7");
    out.append("\x1b[0m");
    if (!(cursor.charsets == Charsets {}))
        out.append("\x1b(B\x1b)B\x1b*B\x1b+B\x0f");
}

// Builds the screen part first, because its size decides how much history fits, then joins reset,
// title, history and screen in that order. The budget limits the history alone: head and screen
// are written whole even when they exceed it.
QByteArray TerminalModel::repaint(qsizetype budget) const
{
    QByteArray screen;
    screen.reserve(m_cols * m_rows + 256);

    // The normal screen, line after line: what the history pushed up goes above it.
    for (int y = 0; y < m_rows; ++y) {
        encodeLine(screen, m_main.line(y, m_rows));
        // No line break follows the last row, as it would scroll the first one off the screen.
        if (y + 1 < m_rows)
            screen.append("\r\n");
    }

    std::vector<bool> defaultStops(static_cast<std::size_t>(m_cols), false);
    for (int c = 8; c < m_cols; c += 8)
        defaultStops[static_cast<std::size_t>(c)] = true;
    // With 80 columns the default stops are 8, 16 and so on up to 72. Any difference clears them
    // all and sets each one anew by moving the cursor there, which prints nothing.
    if (m_tabStops != defaultStops) {
        screen.append("\x1b[3g");
        for (int c = 0; c < m_cols; ++c) {
            if (!m_tabStops[static_cast<std::size_t>(c)])
                continue;
            appendPosition(screen, 0, c);
            screen.append("\x1bH");
        }
    }

    if (m_main.saved)
        encodeCursor(screen, *m_main.saved);

    if (m_altActive) {
        // Entered as a program enters it, so that leaving it restores the normal screen's
        // cursor there too.
        screen.append("\x1b[?1049h");
        for (int y = 0; y < m_rows; ++y) {
            QByteArray row;
            encodeLine(row, m_alt.line(y, m_rows));
            if (row.isEmpty())
                continue;
            // Rows are placed by position, so the empty ones can be left out of a screen that was
            // cleared on entry.
            appendPosition(screen, y, 0);
            screen.append(row);
        }
        if (m_alt.saved)
            encodeCursor(screen, *m_alt.saved);
    }

    // Set only after the rows are painted, since line breaks would otherwise scroll inside the
    // region. It also moves the cursor, so the final position has to come later. Top 2 and bottom
    // 20 are sent as 3 and 21.
    if (m_scrollTop != 0 || m_scrollBottom != m_rows - 1) {
        screen.append("\x1b[");
        appendNumber(screen, m_scrollTop + 1);
        screen.append(';');
        appendNumber(screen, m_scrollBottom + 1);
        screen.append('r');
    }
    // With the region's top at 5 and the cursor on row 7, origin mode needs row 2, which
    // appendPosition sends as 3.
    const int rowBase = m_cursor.originMode ? m_scrollTop : 0;
    if (m_cursor.originMode)
        screen.append("\x1b[?6h");

    Pen painted;
    if (m_cursor.pendingWrap) {
        // The last column printed again leaves the cursor waiting to wrap, as it was.
        const Line& l = grid().line(m_cursor.y, m_rows);
        // When the last column is the second half of a wide character, the character itself must
        // be printed from the column before: at 80 columns, 78 instead of 79.
        int x = m_cursor.x;
        if (l.cells[static_cast<std::size_t>(x)].continuation() && x > 0)
            --x;
        const Cell& cell = l.cells[static_cast<std::size_t>(x)];
        appendPosition(screen, m_cursor.y - rowBase, x);
        painted = cell.pen();
        if (!(painted == Pen {}))
            appendPen(screen, painted);
        appendUtf8(screen, cell.code() == 0 ? U' ' : cell.code());
        if (cell.marked())
            for (const Mark& mark : l.marks)
                if (mark.col == x)
                    appendUtf8(screen, mark.code);
    } else {
        appendPosition(screen, m_cursor.y - rowBase, m_cursor.x);
    }
    if (!(m_cursor.pen == painted))
        appendPen(screen, m_cursor.pen);
    // Comes after the reprinted character, which a line-drawing set would turn into another glyph.
    appendCharsets(screen, m_cursor.charsets.designated, m_cursor.charsets.shifted);

    const auto privateMode = [&](int mode, bool set) {
        screen.append("\x1b[?");
        appendNumber(screen, mode);
        screen.append(set ? 'h' : 'l');
    };
    // Modes come last because they change how text is taken: without wrapping the reprinted
    // character would leave no wrap waiting, and insert mode would shift cells instead of
    // overwriting them.
    if (!m_autoWrap)
        privateMode(7, false);
    if (m_insert)
        screen.append("\x1b[4h");
    if (m_newline)
        screen.append("\x1b[20h");
    if (m_cursorKeys)
        privateMode(1, true);
    if (m_keypad)
        screen.append("\x1b=");
    if (m_reverseVideo)
        privateMode(5, true);
    if (m_cursorBlink)
        privateMode(12, true);
    if (!m_cursorVisible)
        privateMode(25, false);
    if (m_mouseTracking != 0)
        privateMode(m_mouseTracking, true);
    if (m_mouseEncoding != 0)
        privateMode(m_mouseEncoding, true);
    if (m_focusEvents)
        privateMode(1004, true);
    if (m_bracketedPaste)
        privateMode(2004, true);
    if (m_cursorStyle != 0) {
        screen.append("\x1b[");
        appendNumber(screen, m_cursorStyle);
        screen.append(" q");
    }

    QByteArray head("\x1b"
                    "c");
    if (!m_title.isEmpty())
        head.append("\x1b]2;").append(m_title).append('\x07');

    // As much recent history as the budget leaves: the newest lines that fit.
    const qsizetype left = budget - head.size() - screen.size();
    qsizetype history = 0;
    // Walks back from the newest line and stops at the first that does not fit, so the history has
    // no gaps and starts at a whole line. With 398 bytes left and newest lengths 200, 150 and 100,
    // it keeps 350. A negative remainder keeps none.
    for (auto length = m_history.lengths.rbegin(); length != m_history.lengths.rend(); ++length) {
        if (history + *length > left)
            break;
        history += *length;
    }

    QByteArray out;
    out.reserve(head.size() + history + screen.size());
    out.append(head);
    m_history.copyNewest(out, history);
    out.append(screen);
    return out;
}

} // namespace tovan
