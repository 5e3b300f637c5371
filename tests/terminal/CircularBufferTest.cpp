#include "terminal/CircularBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tovan {
namespace {

struct Append {
    qsizetype bytes;
};
// Drains and expects this many bytes back: the newest of what was appended since the last drain.
struct Drain {
    qsizetype expectedBytes;
};
using Step = std::variant<Append, Drain>;

struct Case {
    std::string name;
    qsizetype maxBytes;
    std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class CircularBufferTest : public ::testing::TestWithParam<Case> { };

TEST_P(CircularBufferTest, KeepsTheNewestBytesInOrder)
{
    const Case& c = GetParam();
    CircularBuffer buffer(c.maxBytes);
    QByteArray sinceDrain; // what a buffer without a limit would hold
    int counter = 0;
    for (const Step& step : c.steps) {
        if (const auto* append = std::get_if<Append>(&step)) {
            // Distinct bytes from call to call, so order and trimming mistakes show.
            QByteArray bytes(append->bytes, Qt::Uninitialized);
            for (auto& b : bytes)
                b = char(counter++ * 7 % 251);
            buffer.append(bytes);
            sinceDrain += bytes;
            ASSERT_LE(buffer.size(), c.maxBytes);
            continue;
        }
        const qsizetype expected = std::get<Drain>(step).expectedBytes;
        const auto drained = buffer.drain();
        if (expected == 0) {
            EXPECT_TRUE(drained.empty());
        } else {
            ASSERT_EQ(drained.size(), 1u);
            EXPECT_EQ(drained.front().size(), expected);
            EXPECT_TRUE(drained.front() == sinceDrain.right(expected));
        }
        EXPECT_EQ(buffer.size(), 0);
        sinceDrain.clear();
    }
}

constexpr qsizetype kFull = 65536;

INSTANTIATE_TEST_SUITE_P(
    Cases, CircularBufferTest,
    ::testing::Values(
        Case { "new buffer drains to nothing", kFull, { Drain { 0 } } },
        Case { "empty append keeps nothing", kFull, { Append { 0 }, Drain { 0 } } },
        Case { "exactly the capacity is kept whole", kFull, { Append { kFull }, Drain { kFull } } },
        Case { "one byte over in one append keeps the last 65536", kFull, { Append { kFull + 1 }, Drain { kFull } } },
        Case { "60000 then 10000 keeps the last 55536 of the first and all of the second",
               kFull,
               { Append { 60000 }, Append { 10000 }, Drain { kFull } } },
        Case { "second drain returns nothing", kFull, { Append { 100 }, Drain { 100 }, Drain { 0 } } },
        Case { "appends after a drain start afresh",
               kFull,
               { Append { kFull }, Drain { kFull }, Append { 10 }, Drain { 10 } } },
        Case { "terminal-sized reads past the capacity",
               kFull,
               { Append { 4096 }, Append { 4096 }, Append { 60000 }, Append { 4096 }, Append { 1 }, Drain { kFull } } },
        Case { "wraps around the end more than once",
               10,
               { Append { 3 }, Append { 4 }, Append { 5 }, Append { 6 }, Append { 7 }, Drain { 10 } } },
        Case { "large append after a partial fill", 10, { Append { 4 }, Append { 25 }, Drain { 10 } } },
        Case { "fills exactly after wrapping", 10, { Append { 7 }, Append { 6 }, Append { 4 }, Drain { 10 } } },
        Case { "drain in the middle of the ring",
               10,
               { Append { 8 }, Append { 5 }, Drain { 10 }, Append { 5 }, Append { 3 }, Drain { 8 } } },
        Case { "below the capacity nothing is trimmed", 10, { Append { 4 }, Append { 5 }, Drain { 9 } } }),
    [](const auto& paramInfo) {
        std::string name;
        for (char ch : paramInfo.param.name)
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

} // namespace
} // namespace tovan
