// Agent program output: each line by both one-line readers, and the whole input as the
// lines of one claude run, whose reader keeps state from line to line.
#include "FuzzInput.h"
#include "agents/ClaudeStreamReader.h"
#include "agents/CursorStreamReader.h"

using namespace tovan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    ClaudeRunReader run;
    for (const QByteArray& line : input.split('\n')) {
        (void)ClaudeStreamReader::parseEvents(line);
        (void)CursorStreamReader::parseEvents(line);
        (void)run.read(line);
    }
    (void)run.finish();
    return 0;
}
