#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tovan {

// What a terminal of the session's size shows, kept from every byte its shell prints: the
// screen with its attributes, the alternate screen under a full-screen program and the normal
// one beneath it, recent scrollback, the cursor and the modes programs set. A phone that comes
// back is sent repaint(): a fresh terminal that receives it shows the same screen and behaves
// as one that received every byte.
//
// Its own escape-sequence parser: a repaint may only be taken where the stream stands between
// sequences, and unfinished() hands over the bytes of one that is not finished yet.
// Not thread-safe; TerminalModelFeed serialises every call.
class TerminalModel {
public:
    // Lines that scrolled off are kept while their text fits this many bytes of repaint.
    static constexpr qsizetype kHistoryBudget = 64 * 1024;

    TerminalModel(int cols, int rows);

    void feed(QByteArrayView bytes);
    void resize(int cols, int rows);
    // Bytes were given up before the next feed: drops what the parser held and ignores the
    // input up to the next line feed, so the model picks the stream up between sequences.
    void resynchronize();

    // For a caller with much output at hand: how many of its first bytes need not be fed,
    // because plain lines after them repaint the whole screen and fill the history by
    // themselves (0 when that is not so). skip() then stands for feeding them: the screen
    // comes out the same, the history holds only what the rest adds.
    qsizetype skippable(QByteArrayView bytes) const;
    void skip();

    // The bytes that bring a fresh terminal of this size to this state (its screen as of the
    // last completed sequence), at most `budget` bytes unless the screen alone needs more:
    // recent history fills what the screen leaves.
    QByteArray repaint(qsizetype budget = kHistoryBudget) const;
    // The bytes of a sequence or character that is not complete yet; they go after a repaint.
    QByteArray unfinished() const { return m_unfinishedLost ? QByteArray() : m_unfinished; }

    int cols() const { return m_cols; }
    int rows() const { return m_rows; }
    // What a row shows as text (wide characters once, blanks as spaces), for diagnostics.
    QString rowText(int row) const;
    qsizetype historyLines() const { return static_cast<qsizetype>(m_history.lengths.size()); }
    // Bytes held for this model beyond the object itself.
    qsizetype memoryBytes() const;

    // Colours: kDefaultColor, kIndexed | 0..255, or kRgb | 0xRRGGBB.
    static constexpr std::uint32_t kDefaultColor = 0;
    static constexpr std::uint32_t kIndexed = 1u << 24;
    static constexpr std::uint32_t kRgb = 2u << 24;

    enum Attribute : std::uint8_t {
        bold = 1,
        dim = 2,
        italic = 4,
        underline = 8,
        blink = 16,
        reverse = 32,
        invisible = 64,
        strike = 128,
    };

    struct Pen {
        std::uint32_t fg = kDefaultColor;
        std::uint32_t bg = kDefaultColor;
        std::uint8_t attrs = 0;
        bool operator==(const Pen&) const = default;
    };

    // 12 bytes: the code point with its width and attributes in one word.
    struct Cell {
        std::uint32_t word = 0; // code point (21 bits), width code (2), has marks (1), attributes (8)
        std::uint32_t fg = kDefaultColor;
        std::uint32_t bg = kDefaultColor;

        static constexpr std::uint32_t kCodeMask = 0x1FFFFF;
        static constexpr std::uint32_t kWide = 1u << 21;         // first half of a wide character
        static constexpr std::uint32_t kContinuation = 1u << 22; // its second half
        static constexpr std::uint32_t kMarks = 1u << 23;        // combining marks in the line's list

        char32_t code() const { return word & kCodeMask; }
        bool wide() const { return (word & kWide) != 0; }
        bool continuation() const { return (word & kContinuation) != 0; }
        bool marked() const { return (word & kMarks) != 0; }
        std::uint8_t attrs() const { return static_cast<std::uint8_t>(word >> 24); }
        Pen pen() const { return { fg, bg, attrs() }; }
        // Shows nothing: never written or a space, without a colour or line of its own.
        bool blank() const
        {
            const char32_t c = code();
            return (c == 0 || c == U' ') && bg == kDefaultColor && (attrs() & (reverse | underline | strike)) == 0;
        }
    };

    // A combining mark on the cell at `col`, in the order they came.
    struct Mark {
        std::uint16_t col;
        char32_t code;
    };

    struct Line {
        std::vector<Cell> cells;
        std::vector<Mark> marks;
        bool wrapped = false; // the text goes on in the next line
        // Cells from here on are as new: clearing and painting the line stop here.
        int used = 0;
    };

    // The cells' text and pens, up to the last one that shows anything, ending with the
    // default pen.
    static void encodeCells(QByteArray& out, const Cell* cells, int length, const std::vector<Mark>& marks);

private:
    struct Charsets {
        std::array<char, 4> designated { 'B', 'B', 'B', 'B' };
        int shifted = 0; // G0 or G1 in GL
        bool operator==(const Charsets&) const = default;
    };

    struct Cursor {
        int x = 0;
        int y = 0;
        bool pendingWrap = false; // at the last column: the next character goes on the next line
        Pen pen;
        Charsets charsets;
        bool originMode = false;
    };

    // One screen: a ring of lines, so scrolling the whole screen moves no cell.
    struct Grid {
        std::vector<Line> lines;
        int top = 0;
        std::optional<Cursor> saved; // DECSC of this screen

        Line& line(int row, int rows)
        {
            const int i = top + row;
            return lines[static_cast<std::size_t>(i >= rows ? i - rows : i)];
        }
        const Line& line(int row, int rows) const
        {
            const int i = top + row;
            return lines[static_cast<std::size_t>(i >= rows ? i - rows : i)];
        }
    };

    // Lines that scrolled off the top of the normal screen, oldest first, kept as the bytes
    // that paint them (each ending in CR LF) in a ring of the budget's size.
    struct History {
        QByteArray ring;
        qsizetype oldest = 0; // where the oldest line starts in the ring
        qsizetype size = 0;
        std::deque<std::uint32_t> lengths;
        QByteArray line; // the line being encoded, kept for its allocation

        void push(const Line& line, int cols);
        void clear();
        // The newest `bytes` bytes, which begin at a line.
        void copyNewest(QByteArray& out, qsizetype bytes) const;
    };

    enum class Parse : std::uint8_t {
        ground,
        escape,
        escapeIntermediate,
        csi,
        csiIgnore,
        osc,
        oscEscape,
        string,       // DCS, SOS, PM, APC: ignored up to ST
        stringEscape, // ESC seen inside one
        skipLine,     // after lost bytes, up to the next line feed
    };

    // Input
    bool atGround() const { return m_parse == Parse::ground && m_utf8Needed == 0; }
    void step(unsigned char c);
    void printAscii(const char* text, qsizetype length);
    void print(char32_t code);
    void execute(unsigned char control);
    void dispatchEscape(unsigned char final);
    void dispatchCsi(unsigned char final);
    void dispatchOsc();
    void setModes(bool set);
    void setPrivateModes(bool set);
    void selectGraphics();

    // Screen operations
    Grid& grid() { return m_altActive ? m_alt : m_main; }
    const Grid& grid() const { return m_altActive ? m_alt : m_main; }
    Line& line(int row) { return grid().line(row, m_rows); }
    Cell blankCell() const;
    void clearCells(Line& line, int from, int to, const Cell& blank);
    void clearLine(Line& line, const Cell& blank);
    void clearRows(int from, int to);
    void lineFeed();
    void reverseIndex();
    void scrollUp(int top, int bottom, int count);
    void scrollDown(int top, int bottom, int count);
    void insertCells(int count);
    void deleteCells(int count);
    void moveTo(int x, int y); // absolute; clamps; ends a pending wrap
    void moveToOrigin(int x, int y);
    void saveCursor();
    void restoreCursor();
    void switchScreen(bool alternate, bool clearAlternate);
    void fullReset();
    void softReset();
    void resetTabStops();
    static void resizeGrid(Grid& grid, int oldRows, int cols, int rows, History* history, int& cursorY);

    // Repaint
    void encodeLine(QByteArray& out, const Line& line) const;
    void markUsed(Line& line, int end) const { line.used = std::max(line.used, std::min(end, m_cols)); }
    void encodeCursor(QByteArray& out, const Cursor& cursor) const;

    int m_cols;
    int m_rows;
    Grid m_main;
    Grid m_alt; // lines only while the alternate screen is shown
    bool m_altActive = false;
    History m_history;
    int m_historyHeld = 0; // lines to scroll off without keeping them (the blank rows of a skip)
    Cursor m_cursor;
    int m_scrollTop = 0;
    int m_scrollBottom = 0; // inclusive
    std::vector<bool> m_tabStops;
    char32_t m_lastPrinted = 0;

    // Modes
    bool m_autoWrap = true;
    bool m_insert = false;
    bool m_newline = false;
    bool m_cursorKeys = false;
    bool m_keypad = false;
    bool m_cursorVisible = true;
    bool m_cursorBlink = false;
    bool m_reverseVideo = false;
    bool m_bracketedPaste = false;
    bool m_focusEvents = false;
    int m_mouseTracking = 0; // 0, 9, 1000, 1002 or 1003
    int m_mouseEncoding = 0; // 0, 1005, 1006 or 1015
    int m_cursorStyle = 0;   // DECSCUSR
    QByteArray m_title;      // UTF-8, as the program sent it

    // Parser
    Parse m_parse = Parse::ground;
    char32_t m_utf8Code = 0;
    char32_t m_utf8Min = 0;
    int m_utf8Needed = 0;
    static constexpr int kMaxParams = 32;
    std::array<std::int32_t, kMaxParams> m_params {};
    std::array<bool, kMaxParams> m_subParam {}; // the parameter is followed by ':'
    int m_paramCount = 0;
    char m_private = 0;
    QByteArray m_intermediates;
    QByteArray m_oscText;
    static constexpr qsizetype kMaxOsc = 4096;
    // The bytes since the stream last stood between sequences.
    QByteArray m_unfinished;
    bool m_unfinishedLost = false;
    static constexpr qsizetype kMaxUnfinished = 16 * 1024;
};

} // namespace tovan
