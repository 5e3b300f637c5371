// Output of `git status --porcelain=v2 --branch`, `git log`/commit and `git branch` lines.
#include "FuzzInput.h"
#include "git/GitOutputParsers.h"

using namespace tovan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString output = fuzz::text(data, size);
    (void)GitOutputParsers::parseStatus(output);
    (void)GitOutputParsers::parseCommitHash(output);
    (void)GitOutputParsers::parseBranches(output);
    return 0;
}
