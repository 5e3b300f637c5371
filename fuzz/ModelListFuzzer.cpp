// Standard output of `cursor-agent --list-models`.
#include "FuzzInput.h"
#include "agents/AgentModelsDiscovery.h"

using namespace tovan;

// The parsed list is dropped, so only a crash or a sanitizer report fails an input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)AgentModelsDiscovery::parseCursorModelList(fuzz::text(data, size));
    return 0;
}
