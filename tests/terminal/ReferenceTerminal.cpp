/*
 * Drives a libvterm instance and turns what it holds into plain text. Bytes go in through feed(),
 * and libvterm calls back into static functions that record modes, title, scrolled-off lines and
 * reply bytes in the object's fields. state() then reads the cells and cursor from libvterm, the
 * modes from those fields, and the input encodings by simulating keys and clicks through probe().
 * The reply buffer is shared between libvterm's own answers and these probes, so probe() empties
 * it on both sides of its work.
 */
#include "ReferenceTerminal.h"

#include <vterm.h>

#include <algorithm>

namespace tovan::test {

namespace {

// An empty cell reads as one space, so columns keep their place in the row. A base character and
// its combining marks share one cell, and the zero entry ends them unless the array is full.
QString cellText(const VTermScreenCell& cell)
{
    QString text;
    if (cell.chars[0] == 0)
        return QStringLiteral(" ");
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        const char32_t c = cell.chars[i];
        text += QString::fromUcs4(&c, 1);
    }
    return text;
}

// The default colour gives an empty string, so plain cells form no run in state(). Palette
// background 4 gives "g4", and an RGB foreground of 255, 128, 0 gives "f#ff8000".
QString colour(const VTermColor& c, bool background)
{
    if (background ? VTERM_COLOR_IS_DEFAULT_BG(&c) : VTERM_COLOR_IS_DEFAULT_FG(&c))
        return QString();
    if (VTERM_COLOR_IS_INDEXED(&c))
        return QStringLiteral("%1%2").arg(background ? 'g' : 'f').arg(c.indexed.idx);
    return QStringLiteral("%1#%2%3%4")
        .arg(background ? 'g' : 'f')
        .arg(c.rgb.red, 2, 16, QLatin1Char('0'))
        .arg(c.rgb.green, 2, 16, QLatin1Char('0'))
        .arg(c.rgb.blue, 2, 16, QLatin1Char('0'));
}

// A bold cell with palette foreground 1 on background 4 gives "bf1g4". For a blank cell, empty or
// a lone space, only the "g4" part remains.
QString attributes(const VTermScreenCell& cell)
{
    const bool blank = cell.chars[0] == 0 || (cell.chars[0] == ' ' && cell.chars[1] == 0);
    QString a;
    if (!blank) {
        if (cell.attrs.bold)
            a += QLatin1Char('b');
        if (cell.attrs.underline)
            a += QLatin1Char('u');
        if (cell.attrs.italic)
            a += QLatin1Char('i');
        if (cell.attrs.blink)
            a += QLatin1Char('k');
        if (cell.attrs.reverse)
            a += QLatin1Char('r');
        if (cell.attrs.strike)
            a += QLatin1Char('s');
        a += colour(cell.fg, false);
    }
    a += colour(cell.bg, true);
    return a;
}

} // namespace

// Called by libvterm when a line leaves the top of the screen. Trailing spaces go, so padding up
// to the width does not count, and the oldest line is dropped at the limit before the new one is
// added.
int ReferenceTerminal::onPushLine(int cols, const VTermScreenCell* cells, void* user)
{
    auto* self = static_cast<ReferenceTerminal*>(user);
    QString line;
    for (int x = 0; x < cols; ++x) {
        line += cellText(cells[x]);
        // A wide character fills two cells, and the second carries no text of its own.
        if (cells[x].width == 2)
            ++x;
    }
    while (line.endsWith(QLatin1Char(' ')))
        line.chop(1);
    // More than any replay holds.
    if (self->m_history.size() == kHistoryLines)
        self->m_history.removeFirst();
    self->m_history.append(line);
    return 1;
}

// Modes that state() reports directly are kept here, because libvterm announces them only as they
// change. The title is converted into a QString, so nothing refers to the callback's value
// afterwards.
int ReferenceTerminal::onTermProp(VTermProp prop, VTermValue* value, void* user)
{
    auto* self = static_cast<ReferenceTerminal*>(user);
    switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
        self->m_cursorVisible = value->boolean != 0;
        break;
    case VTERM_PROP_ALTSCREEN:
        self->m_altScreen = value->boolean != 0;
        break;
    case VTERM_PROP_TITLE:
        self->m_title = QString::fromUtf8(value->string);
        break;
    case VTERM_PROP_MOUSE:
        self->m_mouse = value->number;
        break;
    case VTERM_PROP_REVERSE:
        self->m_reverse = value->boolean != 0;
        break;
    default:
        break;
    }
    return 1;
}

void ReferenceTerminal::onOutput(const char* bytes, size_t length, void* user)
{
    static_cast<ReferenceTerminal*>(user)->m_output.append(bytes, static_cast<qsizetype>(length));
}

// The arguments are columns first, while libvterm takes rows first.
ReferenceTerminal::ReferenceTerminal(int cols, int rows)
    : m_vt(vterm_new(rows, cols))
    , m_cols(cols)
    , m_rows(rows)
{
    vterm_set_utf8(m_vt, 1);
    vterm_output_set_callback(m_vt, &ReferenceTerminal::onOutput, this);
    m_screen = vterm_obtain_screen(m_vt);
    // Static because libvterm keeps the pointer rather than a copy. The entries go by position:
    // the fourth receives property changes, the seventh the lines pushed to scrollback.
    static const VTermScreenCallbacks callbacks = {
        nullptr, nullptr, nullptr, &ReferenceTerminal::onTermProp, nullptr, nullptr, &ReferenceTerminal::onPushLine,
        nullptr,
    };
    vterm_screen_set_callbacks(m_screen, &callbacks, this);
    vterm_screen_enable_altscreen(m_screen, 1);
    // The reset comes after the callbacks are set, so the properties it initialises reach the
    // fields.
    vterm_screen_reset(m_screen, 1);
}

ReferenceTerminal::~ReferenceTerminal()
{
    vterm_free(m_vt);
}

void ReferenceTerminal::feed(QByteArrayView bytes)
{
    // In pieces (a text run is copied to the stack whole), each cut after an ASCII byte.
    while (!bytes.isEmpty()) {
        qsizetype n = std::min<qsizetype>(bytes.size(), 16 * 1024);
        // Steps back over non-ASCII bytes at the cut, while n > 1 keeps at least one byte in each
        // piece so the loop advances. The last piece is not shortened, so the bytes given must not
        // end inside a character.
        while (n < bytes.size() && n > 1 && static_cast<unsigned char>(bytes[n - 1]) >= 0x80)
            --n;
        vterm_input_write(m_vt, bytes.data(), static_cast<size_t>(n));
        bytes = bytes.sliced(n);
    }
    vterm_screen_flush_damage(m_screen);
}

void ReferenceTerminal::resize(int cols, int rows)
{
    m_cols = cols;
    m_rows = rows;
    vterm_set_size(m_vt, rows, cols);
    vterm_screen_flush_damage(m_screen);
}

// Clears earlier replies first, so that only the bytes caused by press are returned. Control and
// non-ASCII bytes are written as hex: an escape, "[" and "A" come out as "\x1b[A".
QString ReferenceTerminal::probe(void (*press)(VTerm*))
{
    m_output.clear();
    press(m_vt);
    QString shown;
    for (const char c : m_output)
        shown += c >= 0x20 && c < 0x7F ? QString(QLatin1Char(c))
                                       : QStringLiteral("\\x%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
    m_output.clear();
    return shown;
}

QString ReferenceTerminal::state()
{
    QString out;
    for (int y = 0; y < m_rows; ++y) {
        QString text;
        QString runs;
        QString last;
        int runStart = 0;
        bool secondHalf = false;
        // Goes one step past the last column to close a run that reaches the edge. If cells 0 to 4
        // are bold, the change at x = 5 writes " 0-4:b"; bold up to column 79 of 80 is written at
        // x = 80.
        for (int x = 0; x <= m_cols; ++x) {
            QString a;
            VTermScreenCell cell {};
            if (x < m_cols) {
                vterm_screen_get_cell(m_screen, VTermPos { y, x }, &cell);
                a = attributes(cell);
            }
            if (x == m_cols || a != last) {
                if (!last.isEmpty())
                    runs += QStringLiteral(" %1-%2:%3").arg(runStart).arg(x - 1).arg(last);
                last = a;
                runStart = x;
            }
            if (x == m_cols)
                break;
            // The second half of a wide character adds no text, but its attributes have already
            // been counted in the run.
            if (!secondHalf)
                text += cellText(cell);
            secondHalf = cell.width == 2;
        }
        while (text.endsWith(QLatin1Char(' ')))
            text.chop(1);
        // Both strings go into one arg() call, so a "%1" in the cell text is not taken for a
        // placeholder.
        out += QStringLiteral("%1|%2|%3\n").arg(y, 2).arg(text, runs);
    }
    VTermPos cursor {};
    vterm_state_get_cursorpos(vterm_obtain_state(m_vt), &cursor);
    out += QStringLiteral("cursor %1,%2%3%4\n")
               .arg(cursor.row)
               .arg(cursor.col)
               .arg(QLatin1String(m_cursorVisible ? "" : " hidden"))
               .arg(QLatin1String(m_altScreen ? " alternate" : ""));
    out += QStringLiteral("title %1, mouse %2, reverse %3\n").arg(m_title).arg(m_mouse).arg(m_reverse);
    // These show modes that have no field here: application cursor mode turns Up from "\x1b[A"
    // into "\x1bOA", and newline mode adds a line feed to Enter.
    out += QStringLiteral("up %1, keypad 0 %2, enter %3\n")
               .arg(probe([](VTerm* vt) { vterm_keyboard_key(vt, VTERM_KEY_UP, VTERM_MOD_NONE); }),
                    probe([](VTerm* vt) { vterm_keyboard_key(vt, VTERM_KEY_KP_0, VTERM_MOD_NONE); }),
                    probe([](VTerm* vt) { vterm_keyboard_key(vt, VTERM_KEY_ENTER, VTERM_MOD_NONE); }));
    out += QStringLiteral("paste %1, click %2, focus %3\n")
               .arg(probe([](VTerm* vt) { vterm_keyboard_start_paste(vt); }), probe([](VTerm* vt) {
                        // Rows and columns count from 0 here but from 1 in the report: with SGR
                        // mouse reports on, the press reads "\x1b[<0;4;3M", column first. The
                        // release follows, so no button stays held for later probes.
                        vterm_mouse_move(vt, 2, 3, VTERM_MOD_NONE);
                        vterm_mouse_button(vt, 1, true, VTERM_MOD_NONE);
                        vterm_mouse_button(vt, 1, false, VTERM_MOD_NONE);
                    }),
                    probe([](VTerm* vt) { vterm_state_focus_in(vterm_obtain_state(vt)); }));
    return out;
}

} // namespace tovan::test
