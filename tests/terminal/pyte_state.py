"""Prints what pyte's screen shows after the bytes of a file: rows with their attributes,
the cursor, the modes, margins, tab stops, character sets, saved cursors and the title.

    /usr/bin/python3 pyte_state.py COLS ROWS FILE

Blank cells count only by their background, as terminals differ in what else they keep.
"""
import sys

import pyte


def charset_name(table):
    for code, candidate in pyte.charsets.MAPS.items():
        if candidate is table:
            return code
    return "?"


def pen(char):
    return (char.fg, char.bg, char.bold, char.italics, char.underscore, char.strikethrough, char.reverse)


def describe(cols, rows, path):
    screen = pyte.Screen(cols, rows)
    pyte.ByteStream(screen).feed(open(path, "rb").read())
    out = []
    for y in range(rows):
        line = screen.buffer[y]
        text = "".join(line[x].data for x in range(cols)).rstrip()
        runs, last, start = [], None, 0
        for x in range(cols + 1):
            if x < cols:
                char = line[x]
                attrs = ("bg", char.bg) if char.data in (" ", "") else pen(char)
            else:
                attrs = None
            if attrs != last:
                if last is not None and last not in (("bg", "default"), ("default", "default") + (False,) * 5):
                    runs.append("%d-%d:%s" % (start, x - 1, ",".join(map(str, last))))
                last, start = attrs, x
        out.append("%2d|%s| %s" % (y, text, " ".join(runs)))
    cursor = screen.cursor
    out.append("cursor %d,%d hidden=%s pen=%s" % (cursor.x, cursor.y, cursor.hidden, pen(cursor.attrs)))
    out.append("modes %s margins %s" % (sorted(screen.mode), screen.margins))
    out.append("tabs %s" % sorted(screen.tabstops))
    out.append("charsets G0 %s G1 %s shifted %d" % (charset_name(screen.g0_charset),
                                                    charset_name(screen.g1_charset), screen.charset))
    for point in screen.savepoints:
        out.append("saved %d,%d pen=%s G0 %s G1 %s shifted %d" % (
            point.cursor.x, point.cursor.y, pen(point.cursor.attrs), charset_name(point.g0_charset),
            charset_name(point.g1_charset), point.charset))
    out.append("title %r" % screen.title)
    return "\n".join(out)


if __name__ == "__main__":
    print(describe(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]))
