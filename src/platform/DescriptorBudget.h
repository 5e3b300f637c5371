#pragma once

#include "shared/Result.h"

#include <cstdint>
#include <memory>

namespace tovan {

// The descriptors that what phones open (shells, forwarded ports, agent runs, git) may
// take: all of the process's limit but a reserve, so that new connections and pairing
// always find descriptors free. One object, shared by everything that opens on a phone's
// behalf, each asking before it opens. Any thread.
class DescriptorBudget {
public:
    DescriptorBudget(std::uint64_t limit, std::uint64_t reserve)
        : m_limit(limit)
        , m_reserve(reserve)
    {
    }

    // For this process as its limit stands now.
    static std::shared_ptr<const DescriptorBudget> forProcess(std::uint64_t reserve);

    // Fine when `count` more descriptors still leave the reserve free; otherwise an error
    // fit for the phone.
    Result<void> check(int count = 1) const;

    std::uint64_t limit() const { return m_limit; }
    std::uint64_t reserve() const { return m_reserve; }

    // Descriptors this process has open now.
    static std::uint64_t openDescriptors();

private:
    const std::uint64_t m_limit;
    const std::uint64_t m_reserve;
};

} // namespace tovan
