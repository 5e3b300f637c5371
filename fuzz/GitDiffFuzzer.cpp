// Output of `git diff` for one file.
#include "FuzzInput.h"
#include "git/GitDiffParser.h"

using namespace tovan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString output = fuzz::text(data, size);
    (void)GitDiffParser::parse(output, QStringLiteral("src/file.txt"));
    return 0;
}
