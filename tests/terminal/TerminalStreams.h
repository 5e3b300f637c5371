#pragma once

// Terminal output of the kinds a phone must be able to come back to, as programs print it.
#include <QByteArray>

namespace tovan::test::streams {

inline QByteArray number(int n)
{
    return QByteArray::number(n);
}

inline QByteArray at(int row, int col)
{
    return "\x1b[" + number(row) + ';' + number(col) + 'H';
}

inline QByteArray normalLines(int count)
{
    QByteArray s;
    for (int i = 0; i < count; ++i)
        s += "line " + number(i) + " of the shell before\r\n";
    return s;
}

// Long lines in 16, 256 and direct colours, with wide and combining characters, some of
// them longer than the terminal is wide.
inline QByteArray colouredText(int lines = 3000)
{
    QByteArray s;
    for (int i = 0; i < lines; ++i) {
        s += "\x1b[1;3" + number(i % 8) + 'm' + number(i) + "\x1b[0m ";
        s += "\x1b[38;5;" + number(i % 256) + "m漢字かな\x1b[38;2;10;200;" + number(i % 256)
            + "me\xcc\x81t\xc3\xa9 \xce\xb5\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac ";
        s += "\x1b[4mul\x1b[24m \x1b[48;5;" + number(200 + i % 50) + "m bg \x1b[49m \x1b[3;9mx\x1b[0m";
        if (i % 3 == 0)
            s += " " + QByteArray(i % 7 + 60, 'w') + "\x1b[7mreversed\x1b[27m";
        if (i % 5 == 0)
            s += " " + QByteArray("漢").repeated(40 + i % 3);
        s += "\r\n";
    }
    return s;
}

// A full-screen program: the alternate screen, a box in DEC line drawing, a scroll region,
// application keys, a hidden cursor and a title.
inline QByteArray fullScreenProgram()
{
    QByteArray s = normalLines(30) + "\x1b[1;32mprompt$\x1b[0m vim notes.txt";
    s += "\x1b[?1049h\x1b[?1h\x1b=\x1b[?25l\x1b[H\x1b[2J\x1b]2;notes.txt - editor\x07";
    s += "\x1b(0" + at(1, 1) + 'l' + QByteArray(78, 'q') + 'k';
    for (int row = 2; row < 24; ++row)
        s += at(row, 1) + 'x' + at(row, 80) + 'x';
    s += at(24, 1) + 'm' + QByteArray(78, 'q') + 'j' + "\x1b(B";
    s += "\x1b[3;20r";
    for (int i = 0; i < 40; ++i)
        s += at(20, 2) + "\n\x1b[34mtext line " + number(i) + "\x1b[0m";
    s += at(22, 3) + "\x1b[7m-- INSERT --\x1b[0m" + at(10, 5);
    return s;
}

inline QByteArray afterFullScreenProgram()
{
    return fullScreenProgram() + "\x1b[?1049l\x1b[?1l\x1b>\x1b[?25h\x1b[r" + normalLines(5);
}

inline QByteArray pasteAndMouse()
{
    return normalLines(10) + "\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[?1004h\x1b[20hwaiting for input";
}

inline QByteArray lineDrawing()
{
    return normalLines(5) + "\x1b)0\x0elqqqqk\r\nx    x\r\nmqqqqj\r\n";
}

inline QByteArray savedCursor()
{
    return normalLines(8) + at(5, 10)
        + "\x1b[1;31m\x1b"
          "7\x1b[0m"
        + at(20, 1) + "moved away";
}

inline QByteArray pendingWrapAtBottom()
{
    return normalLines(30) + "\x1b[44m" + QByteArray(80, 'W');
}

inline QByteArray pendingWrapInTheMiddle()
{
    return normalLines(3) + at(10, 1) + "\x1b[33m" + QByteArray(78, 'P') + "漢";
}

inline QByteArray tabsInsertOrigin()
{
    return normalLines(12) + "\x1b[3g" + at(1, 6) + "\x1bH" + at(1, 18) + "\x1bH" + at(1, 41) + "\x1bH"
        + "\x1b[5;15r\x1b[?6h\x1b[4h" + at(2, 1) + "inserted before this";
}

inline QByteArray statusLine()
{
    return normalLines(40) + at(24, 1) + "\x1b[7m status: all good \x1b[0m" + at(23, 1) + "$ ";
}

// An editor scrolling through a file: lines inserted and deleted inside a scroll region,
// a status line below it.
inline QByteArray editorScrolling()
{
    QByteArray s = "\x1b[?1049h\x1b[1;22r";
    for (int i = 0; i < 200; ++i) {
        if (i % 3 == 0)
            s += at(22, 1) + "\n\x1b[33m" + number(i) + "\x1b[0m  int value = compute(" + number(i) + ");";
        else if (i % 3 == 1)
            s += at(1, 1) + "\x1b[L\x1b[36m// line " + number(i) + "\x1b[0m";
        else
            s += at(5, 1) + "\x1b[2M" + at(21, 1) + "\x1b[2L" + "inserted " + number(i);
        s += at(24, 1) + "\x1b[7m-- INSERT -- " + number(i) + "\x1b[0m\x1b[K";
    }
    return s;
}

} // namespace tovan::test::streams
