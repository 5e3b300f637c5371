#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <vterm.h>

namespace tovan::test {

// A terminal that is not the host's model: libvterm's screen layer, which keeps the cells,
// the alternate screen and the scrollback of a real emulator. state() describes what it
// shows and how it would answer the keyboard, the mouse and a paste, so two of them can be
// compared as text.
class ReferenceTerminal {
public:
    ReferenceTerminal(int cols, int rows);
    ~ReferenceTerminal();
    ReferenceTerminal(const ReferenceTerminal&) = delete;
    ReferenceTerminal& operator=(const ReferenceTerminal&) = delete;

    // Whole: libvterm 0.1.4 cannot take a UTF-8 character split across two writes.
    void feed(QByteArrayView bytes);
    void resize(int cols, int rows);

    // Rows with their attributes, the cursor, and the modes seen through the input a
    // program would receive. Blank cells count only by their background.
    QString state();
    // The lines pushed into the scrollback, oldest first, as text: the newest kHistoryLines.
    static constexpr qsizetype kHistoryLines = 20000;
    const QStringList& history() const { return m_history; }

private:
    static int onTermProp(VTermProp prop, VTermValue* value, void* user);
    static int onPushLine(int cols, const VTermScreenCell* cells, void* user);
    static void onOutput(const char* bytes, size_t length, void* user);
    QString probe(void (*press)(VTerm*));

    VTerm* m_vt;
    VTermScreen* m_screen;
    int m_cols;
    int m_rows;
    bool m_cursorVisible = true;
    bool m_altScreen = false;
    int m_mouse = 0;
    bool m_reverse = false;
    QString m_title;
    QStringList m_history;
    QByteArray m_output;
};

} // namespace tovan::test
