// The terminal model's cost: CPU per MiB of output for line output, build output and
// full-screen programs, at 80x24 and 200x50, beside libvterm's screen layer (a complete
// emulator), its state layer (no screen) and its parser alone, in the same rounds; the
// time of a repaint; and the memory a model holds with its history full. Prints figures;
// asserts nothing.
//
//   build/bin/tovan-terminal-model-bench              # 5 rounds of 4 MiB per stream
//   build/bin/tovan-terminal-model-bench --rounds 9 --size 8M
#include "BenchSupport.h"
#include "terminal/TerminalModel.h"

#include <vterm.h>

#include <malloc.h>

namespace {

using namespace tovan;
using namespace tovan::bench;

struct Options {
    int rounds = kDefaultRounds;
    std::size_t sizeBytes = 4 * 1024 * 1024;
};

// Serves as a printf format whose one %s is the program name. The defaults quoted in the text are
// plain words, so a change to the defaults in Options has to be repeated here.
constexpr const char* kHelp = "usage: %s [--rounds N] [--size N[K|M]]\n"
                              "  --rounds  alternating rounds, medians reported (default 5)\n"
                              "  --size    bytes of each stream (default 4M)\n";

// Ends the process with status 2. Being noreturn, it lets parseOptions dereference an optional
// right after the check that called it.
[[noreturn]] void usage(const char* program)
{
    std::fprintf(stderr, kHelp, program);
    std::exit(2);
}

// Takes each option with its value as the following argument; a repeated option overwrites the
// earlier one, and an unknown argument ends in usage().
Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        exitOnHelp(arg, argv[0], kHelp);
        // Moves i onto the value, so the loop's own ++i then steps past it. An option given last,
        // with no value after it, ends in usage() before argv is read beyond its end.
        const auto next = [&]() -> std::string_view {
            if (i + 1 >= argc)
                usage(argv[0]);
            return argv[++i];
        };
        if (arg == "--rounds") {
            const auto n = parsePositiveCount(next());
            if (!n)
                usage(argv[0]);
            options.rounds = *n;
        } else if (arg == "--size") {
            const auto n = parseSize(next());
            // The floor equals kChunk, so every timed stream fills at least one whole write.
            if (!n || *n < 4096)
                usage(argv[0]);
            options.sizeBytes = *n;
        } else {
            usage(argv[0]);
        }
    }
    return options;
}

// This thread's CPU time to the nanosecond: a model's work on a few MiB is a few ms.
double cpuMs()
{
    timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Seconds and nanoseconds both become milliseconds: 1 s and 500000 ns give 1000.5.
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// ---------------------------------------------------------------------------------------
// Streams

std::string number(long n)
{
    return std::to_string(n);
}

// Counts upward, one number a line, until the size is reached. The last line is kept whole, so the
// result can run a few bytes over; the callers divide by the real length, not by the size asked
// for.
std::string lineOutput(std::size_t size)
{
    std::string s;
    for (long i = 1; s.size() < size; ++i)
        s += number(i) + "\r\n";
    return s;
}

// What the terminal bench's W1 and W2 print: `base64 -w 76` of zeros.
std::string base64Lines(std::size_t size)
{
    std::string s;
    const std::string line = std::string(76, 'A') + "\r\n";
    while (s.size() < size)
        s += line;
    return s;
}

// Coloured progress lines, with a warning after every seventh. The curly quotes in the warning are
// three UTF-8 bytes each, which makes this the one stream with non-ASCII bytes and the one for
// which inChunks has to move a cut.
std::string buildOutput(std::size_t size)
{
    std::string s;
    for (long i = 1; s.size() < size; ++i) {
        s += "[" + number(i % 100) + "%] \x1b[32mBuilding CXX object src/terminal/CMakeFiles/tovan_terminal.dir/File"
            + number(i) + ".cpp.o\x1b[0m\r\n";
        if (i % 7 == 0)
            s += "\x1b[1m/work/src/File" + number(i) + ".cpp:" + number(i % 300)
                + ":12: \x1b[35mwarning:\x1b[0m unused variable \xe2\x80\x98x\xe2\x80\x99 [-Wunused]\r\n";
    }
    return s;
}

// An htop-like program: the whole screen redrawn field by field, in colour, with its
// cursor moved for every field.
std::string fullScreenFrames(std::size_t size, int cols, int rows)
{
    // Enters the alternate screen and hides the cursor; the closing sequence undoes both. That
    // closing part is added after the size is reached, so a prefix of the stream leaves a terminal
    // on the alternate screen.
    std::string s = "\x1b[?1049h\x1b[?25l";
    for (long frame = 0; s.size() < size; ++frame) {
        s += "\x1b[H";
        for (int row = 1; row <= rows; ++row) {
            s += "\x1b[" + number(row) + ";1H\x1b[3" + number((row + frame) % 8) + "m" + number(1000 + row * 7 + frame)
                + "\x1b[0m \x1b[1;34muser\x1b[0m  " + number((frame * row) % 100) + "%  ";
            // The bar is 0 to cols / 2 - 1 cells wide, 0 to 39 at 80 columns, which leaves room
            // for the fields before it without wrapping. It grows by one cell each frame and then
            // starts again at 0, so successive frames differ.
            const int bar = static_cast<int>((frame + row) % (cols / 2));
            // The colour is reset before the erase to end of line; otherwise the rest of the row
            // could be filled with the bar's green background.
            s += "\x1b[42m" + std::string(static_cast<std::size_t>(bar), ' ') + "\x1b[0m\x1b[K";
        }
    }
    return s + "\x1b[?25h\x1b[?1049l";
}

// An editor scrolling through a file: a scroll region, lines scrolled both ways, deleted
// and inserted, and a status line below.
std::string editorScrolling(std::size_t size, int rows)
{
    // The scroll region ends two rows above the last: at 24 rows it covers 1 to 22, and the status
    // line on row 24 stays put while the region scrolls.
    const std::string bottom = number(rows - 2);
    std::string s = "\x1b[?1049h\x1b[1;" + bottom + "r";
    for (long i = 0; s.size() < size; ++i) {
        // Three ways of moving lines take turns. A line feed on the region's bottom row scrolls it
        // up, a reverse index on row 1 scrolls it down, and a delete at row 5 with an insert at
        // row 9 shifts only part of it.
        if (i % 3 == 0)
            s += "\x1b[" + bottom + ";1H\n\x1b[33m" + number(i) + "\x1b[0m  int value = compute(" + number(i) + ");";
        else if (i % 3 == 1)
            s += "\x1b[1;1H\x1bM\x1b[36m// line " + number(i) + "\x1b[0m";
        else
            s += "\x1b[5;1H\x1b[M\x1b[9;1H\x1b[L  return value + " + number(i) + ";";
        s += "\x1b[" + number(rows) + ";1H\x1b[7m-- INSERT -- " + number(i) + "\x1b[0m\x1b[K";
    }
    // The scroll region is reset to the full screen before the alternate screen is left.
    return s + "\x1b[r\x1b[?1049l";
}

// ---------------------------------------------------------------------------------------
// What is fed

constexpr std::size_t kChunk = 4096;

// Cuts after an ASCII byte: libvterm 0.1.4 cannot take a character split across writes.
template <typename Write>
void inChunks(const std::string& stream, Write write)
{
    std::size_t i = 0;
    while (i < stream.size()) {
        // A full chunk, or whatever remains. If the last byte is 0x80 or above, the cut moves back
        // to the nearest ASCII byte: a chunk ending in a space, 0xE2, 0x80 shrinks by two, and the
        // whole quote opens the next write. The n > 1 test guarantees progress, and the final
        // piece is never shortened.
        std::size_t n = std::min(kChunk, stream.size() - i);
        while (i + n < stream.size() && n > 1 && static_cast<unsigned char>(stream[i + n - 1]) >= 0x80)
            --n;
        write(stream.data() + i, n);
        i += n;
    }
}

// The model is built before the clock is read and destroyed after the result is computed, so
// neither is in the figure.
double modelMsPerMiB(const std::string& stream, int cols, int rows)
{
    TerminalModel model(cols, rows);
    const double cpu0 = cpuMs();
    inChunks(stream, [&](const char* p, std::size_t n) { model.feed(QByteArrayView(p, static_cast<qsizetype>(n))); });
    return (cpuMs() - cpu0) / (double(stream.size()) / kMiB);
}

// Answers 1, the line was taken, and drops it. libvterm hands over lines scrolled off the top and
// keeps no history itself.
int pushLine(int, const VTermScreenCell*, void*)
{
    return 1;
}

// The same stream through libvterm's full screen layer, which is the denominator of the ratio in
// run(). Setup and vterm_free stay outside the measured time.
double vtermScreenMsPerMiB(const std::string& stream, int cols, int rows)
{
    // libvterm takes rows first, while the functions here take columns first; swapping them would
    // compile without complaint.
    VTerm* vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    // Filled by position: pushLine has to stay in the seventh slot, the one for lines pushed to
    // scrollback. libvterm keeps the pointer rather than a copy, so the table must outlive the
    // terminal.
    static const VTermScreenCallbacks callbacks
        = { nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &pushLine, nullptr };
    vterm_screen_set_callbacks(screen, &callbacks, nullptr);
    // Without this libvterm has no second buffer, and the full-screen and editor streams would
    // draw over the main screen.
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    const double cpu0 = cpuMs();
    inChunks(stream, [&](const char* p, std::size_t n) { vterm_input_write(vt, p, n); });
    // Inside the measured time, so that damage still pending is paid for as well.
    vterm_screen_flush_damage(screen);
    const double ms = cpuMs() - cpu0;
    vterm_free(vt);
    return ms / (double(stream.size()) / kMiB);
}

// The state layer alone: it interprets sequences and tracks cursor and pen, but no cells are
// stored.
double vtermStateMsPerMiB(const std::string& stream, int cols, int rows)
{
    VTerm* vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    VTermState* state = vterm_obtain_state(vt);
    // What a screen of one's own would be told: nothing done with it here.
    VTermStateCallbacks callbacks {};
    // Each callback answers 1, meaning handled. A 0 from scrollrect would make libvterm fall back
    // to moverect and erase, adding calls to the figure.
    callbacks.putglyph = [](VTermGlyphInfo*, VTermPos, void*) { return 1; };
    callbacks.movecursor = [](VTermPos, VTermPos, int, void*) { return 1; };
    callbacks.scrollrect = [](VTermRect, int, int, void*) { return 1; };
    callbacks.moverect = [](VTermRect, VTermRect, void*) { return 1; };
    callbacks.erase = [](VTermRect, int, void*) { return 1; };
    callbacks.initpen = [](void*) { return 1; };
    callbacks.setpenattr = [](VTermAttr, VTermValue*, void*) { return 1; };
    callbacks.settermprop = [](VTermProp, VTermValue*, void*) { return 1; };
    callbacks.bell = [](void*) { return 1; };
    callbacks.resize = [](int, int, VTermPos*, void*) { return 1; };
    callbacks.setlineinfo = [](int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; };
    vterm_state_set_callbacks(state, &callbacks, nullptr);
    vterm_state_reset(state, 1);
    const double cpu0 = cpuMs();
    inChunks(stream, [&](const char* p, std::size_t n) { vterm_input_write(vt, p, n); });
    const double ms = cpuMs() - cpu0;
    vterm_free(vt);
    return ms / (double(stream.size()) / kMiB);
}

// Printable bytes up to the next control: what a state layer takes as text.
int consumeText(const char* bytes, size_t len, void*)
{
    // The cast matters: with a signed char, UTF-8 bytes would be negative and end the run. The
    // count returned tells the parser how much was taken, so "ab\r\n" gives 2 and the parser goes
    // on at the carriage return.
    size_t n = 0;
    while (n < len && static_cast<unsigned char>(bytes[n]) >= 0x20 && bytes[n] != 0x7F)
        ++n;
    return static_cast<int>(n);
}

// No state or screen is obtained here, so bytes are only split into text, controls and sequences.
// The size is needed by vterm_new alone.
double vtermParserMsPerMiB(const std::string& stream, int cols, int rows)
{
    VTerm* vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    VTermParserCallbacks callbacks {};
    callbacks.text = &consumeText;
    callbacks.control = [](unsigned char, void*) { return 1; };
    callbacks.escape = [](const char*, size_t, void*) { return 1; };
    callbacks.csi = [](const char*, const long[], int, const char*, char, void*) { return 1; };
    callbacks.osc = [](const char*, size_t, void*) { return 1; };
    callbacks.dcs = [](const char*, size_t, void*) { return 1; };
    vterm_parser_set_callbacks(vt, &callbacks, nullptr);
    const double cpu0 = cpuMs();
    inChunks(stream, [&](const char* p, std::size_t n) { vterm_input_write(vt, p, n); });
    const double ms = cpuMs() - cpu0;
    vterm_free(vt);
    return ms / (double(stream.size()) / kMiB);
}

struct Stream {
    const char* name;
    std::string bytes;
};

// One signature for all four measurements, so that run() can time them in a loop.
struct Layer {
    const char* name;
    double (*msPerMiB)(const std::string&, int, int);
};

// The heap a model takes, fed `stream`: what malloc handed out for it.
double modelKiB(const std::string& stream, int cols, int rows, qsizetype* counted)
{
    // The stream already exists at this point and is not counted. The model is made on the heap so
    // that the object itself is included, and it is still alive at the second reading.
    const std::size_t before = mallinfo2().uordblks;
    auto model = std::make_unique<TerminalModel>(cols, rows);
    inChunks(stream, [&](const char* p, std::size_t n) { model->feed(QByteArrayView(p, static_cast<qsizetype>(n))); });
    const std::size_t after = mallinfo2().uordblks;
    *counted = model->memoryBytes();
    return double(after - before) / 1024.0;
}

int run(const Options& options)
{
    const std::pair<int, int> sizes[] = { { 80, 24 }, { 200, 50 } };
    // The order is relied on below: figures[0] must be the model and figures[1] libvterm's screen,
    // both for the ratio and for the printed columns.
    const Layer layers[] = {
        { "model", &modelMsPerMiB },
        { "libvterm screen", &vtermScreenMsPerMiB },
        { "libvterm state", &vtermStateMsPerMiB },
        { "libvterm parser", &vtermParserMsPerMiB },
    };
    RoundReport report;
    std::printf("%.1f MiB per stream, 4 KiB writes, %d rounds, one thread's CPU; load average %s\n",
                double(options.sizeBytes) / kMiB, options.rounds, loadAverage().c_str());
    std::printf("\nCPU ms per MiB (median; ratio: the model's figure over libvterm's screen's, per round)\n");
    std::printf("%-22s %-8s %10s %16s %15s %16s %8s\n", "stream", "size", "model", "libvterm screen", "libvterm state",
                "libvterm parser", "ratio");
    for (const auto& [cols, rows] : sizes) {
        // Built anew for each size, because the last two streams depend on the columns or rows.
        const Stream streams[] = {
            { "line output (seq)", lineOutput(options.sizeBytes) },
            { "base64 lines (W1, W2)", base64Lines(options.sizeBytes) },
            { "build output", buildOutput(options.sizeBytes) },
            { "full-screen (htop)", fullScreenFrames(options.sizeBytes, cols, rows) },
            { "editor scrolling", editorScrolling(options.sizeBytes, rows) },
        };
        for (const Stream& stream : streams) {
            std::vector<std::vector<double>> figures(std::size(layers));
            std::vector<std::function<void(int)>> sides;
            // l is captured by value so each side keeps its own layer; the rest is by reference,
            // so the sides may run only within this iteration.
            for (std::size_t l = 0; l < std::size(layers); ++l)
                sides.push_back([&, l](int) { figures[l].push_back(layers[l].msPerMiB(stream.bytes, cols, rows)); });
            const std::string title = std::string(stream.name) + " " + std::to_string(cols) + "x" + std::to_string(rows)
                + ", CPU of the model / libvterm's screen";
            // The callback reads the newest figure of both the model and libvterm's screen, so it
            // needs both to have been measured in that round.
            alternateRounds(options.rounds, sides,
                            [&](int) { report.figure(title, 3).add(figures[0].back(), figures[1].back()); });
            // The ratio is the median of the per-round ratios, not the quotient of the two medians
            // printed beside it. With 2, 3, 4 over 4, 4, 10 the ratios are 0.5, 0.75 and 0.4,
            // whose median is 0.5, while the medians give 0.75.
            std::printf("%-22s %3dx%-4d %10.2f %16.2f %15.2f %16.2f %8.3f\n", stream.name, cols, rows,
                        median(figures[0]), median(figures[1]), median(figures[2]), median(figures[3]),
                        report.figure(title, 3).medianRatio());
            std::fflush(stdout);
        }
    }

    std::printf("\nRepaint (median of %d, after the stream; bytes of the replay)\n", options.rounds * 20);
    std::printf("%-22s %-8s %10s %10s\n", "stream", "size", "µs", "bytes");
    for (const auto& [cols, rows] : sizes) {
        const Stream streams[] = {
            { "line output (seq)", lineOutput(options.sizeBytes) },
            { "build output", buildOutput(options.sizeBytes) },
            // Cut halfway: the program still runs on the alternate screen.
            { "full-screen (htop)", fullScreenFrames(options.sizeBytes, cols, rows).substr(0, options.sizeBytes / 2) },
        };
        for (const Stream& stream : streams) {
            TerminalModel model(cols, rows);
            // Fed in one call and outside the timing; the 4 KiB chunks matter only where libvterm
            // gets the same writes.
            model.feed(QByteArrayView(stream.bytes.data(), static_cast<qsizetype>(stream.bytes.size())));
            std::vector<double> micros;
            qsizetype bytes = 0;
            // Nothing is fed between repaints, so each one starts from the same output. Five
            // rounds give 100 samples.
            for (int i = 0; i < options.rounds * 20; ++i) {
                const auto start = Clock::now();
                bytes = model.repaint().size();
                micros.push_back(seconds(Clock::now() - start) * 1e6);
            }
            std::printf("%-22s %3dx%-4d %10.1f %10lld\n", stream.name, cols, rows, median(micros),
                        static_cast<long long>(bytes));
        }
    }

    std::printf("\nMemory of one model (heap from malloc; the model's own count beside it)\n");
    std::printf("%-34s %-8s %10s %10s\n", "state", "size", "KiB", "counted");
    for (const auto& [cols, rows] : sizes) {
        // The empty stream makes inChunks write nothing, so the first row is the cost of
        // construction alone.
        const std::pair<const char*, std::string> states[] = {
            { "new, nothing printed", std::string() },
            { "one screen of output", lineOutput(std::size_t(cols) * rows / 2) },
            { "history full (seq)", lineOutput(options.sizeBytes) },
            { "history full (80-col build lines)", buildOutput(options.sizeBytes) },
            { "history full (lines of cols width)",
              [&] {
                  // Each line fills the width exactly: 82 bytes with its line ending at 80
                  // columns, 202 at 200.
                  std::string s;
                  while (s.size() < options.sizeBytes)
                      s += std::string(std::size_t(cols), 'x') + "\r\n";
                  return s;
              }() },
        };
        for (const auto& [name, stream] : states) {
            qsizetype counted = 0;
            const double kib = modelKiB(stream, cols, rows, &counted);
            std::printf("%-34s %3dx%-4d %10.1f %10.1f\n", name, cols, rows, kib, double(counted) / 1024.0);
        }
    }
    std::printf("(a session's backlog adds nothing while the model keeps up, up to 2 MiB while it is behind)\n");
    report.print();
    std::printf("\nload average at end: %s\n", loadAverage().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Parsed outside guardedMain, since bad arguments end the process through usage() directly.
    const Options options = parseOptions(argc, argv);
    return guardedMain("tovan-terminal-model-bench", [&] { return run(options); });
}
