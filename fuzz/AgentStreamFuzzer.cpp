// One line of an agent program's stream-json output, read by both readers.
#include "FuzzInput.h"
#include "agents/ClaudeStreamReader.h"
#include "agents/CursorStreamReader.h"

using namespace tovan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray line = fuzz::bytes(data, size);
    (void)ClaudeStreamReader::parseEvents(line);
    (void)CursorStreamReader::parseEvents(line);
    return 0;
}
