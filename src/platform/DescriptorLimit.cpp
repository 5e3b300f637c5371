/*
 * Lifts the process's soft descriptor limit to its hard one; when the kernel refuses, the old
 * limit stays in force and is what gets reported.
 */
#include "DescriptorLimit.h"

#include <sys/resource.h>

namespace tovan {

std::uint64_t raiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : std::uint64_t(limit.rlim_cur);
}

} // namespace tovan
