// A shell's output through a session's terminal model: any bytes, cut into reads anywhere,
// with the window resized, bytes lost and floods skipped between them, then repainted.
#include "FuzzInput.h"
#include "terminal/TerminalModel.h"

using namespace tovan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    // The first bytes choose the window and where reads end.
    TerminalModel model(1 + data[0] % 160, 1 + data[1] % 60);
    const qsizetype step = 1 + data[2] % 64;
    const QByteArray output = fuzz::bytes(data + 3, size - 3);
    qsizetype i = 0;
    while (i < output.size()) {
        const QByteArrayView rest = QByteArrayView(output).sliced(i);
        if (rest.front() == '\x19') {
            if (const qsizetype skip = model.skippable(rest); skip > 0) {
                model.skip();
                i += skip;
                continue;
            }
        }
        const QByteArrayView read = rest.first(std::min(step, rest.size()));
        model.feed(read);
        if (read.front() == '\x7f' && read.size() > 2)
            model.resize(1 + static_cast<unsigned char>(read[1]) % 200, 1 + static_cast<unsigned char>(read[2]) % 80);
        if (read.front() == '\x18')
            model.resynchronize();
        i += read.size();
    }
    TerminalModel fresh(model.cols(), model.rows());
    fresh.feed(model.repaint() + model.unfinished());
    (void)fresh.repaint();
    return 0;
}
