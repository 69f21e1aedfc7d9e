#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "platform/random.h"

namespace {

// Every size is filled to its last byte, and draws do not repeat: a key source that returned
// a constant, a short fill or the same bytes twice would hand out guessable keys.
TEST(Random, FillsEveryByteAndNeverRepeatsADraw) {
    for (std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{4096}}) {
        SCOPED_TRACE(size);
        std::set<std::vector<std::uint8_t>> draws;
        for (int i = 0; i < 8; ++i) {
            // Filled with a marker first: a fill that stops short leaves runs of it.
            std::vector<std::uint8_t> bytes(size, 0xA5);
            ASSERT_TRUE(platform::fillRandom(bytes.data(), bytes.size()));
            if (size >= 16) {
                const auto marks = std::count(bytes.begin(), bytes.end(), 0xA5);
                EXPECT_LT(static_cast<std::size_t>(marks), size / 8 + 2);
            }
            draws.insert(bytes);
        }
        if (size >= 16) EXPECT_EQ(draws.size(), 8u);
    }
}

TEST(Random, AnEmptyFillSucceeds) {
    EXPECT_TRUE(platform::fillRandom(nullptr, 0));
}

}  // namespace
