/*
 * Compares the descriptors open now with the process limit less a reserve. The open ones are
 * counted afresh at each check and nothing is set aside for the caller.
 */
#include "DescriptorBudget.h"

#include <QString>

#include <dirent.h>
#include <sys/resource.h>

namespace tovan {

std::shared_ptr<const DescriptorBudget> DescriptorBudget::forProcess(std::uint64_t reserve)
{
    rlimit limit {};
    // Used when the limit cannot be read.
    std::uint64_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        descriptors = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : std::uint64_t(limit.rlim_cur);
    return std::make_shared<const DescriptorBudget>(descriptors, reserve);
}

std::uint64_t DescriptorBudget::openDescriptors()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return 0;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        // Skips "." and ".."; the other names are descriptor numbers.
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(folder);
    // The listing's own descriptor was counted.
    return count > 0 ? count - 1 : 0;
}

Result<void> DescriptorBudget::check(int count) const
{
    const std::uint64_t open = openDescriptors();
    // The first test keeps the unsigned subtraction from wrapping. With limit 1024 and reserve 64,
    // 958 open plus 2 passes at 960, while 959 plus 2 is refused.
    if (m_limit > m_reserve && open + std::uint64_t(count) <= m_limit - m_reserve)
        return {};
    return Error { QStringLiteral("Too many open files on the host (%1 of %2 in use; the rest is kept for new "
                                  "connections)")
                       .arg(open)
                       .arg(m_limit) };
}

} // namespace tovan
