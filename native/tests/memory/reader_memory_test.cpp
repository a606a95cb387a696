// How much memory the readers of outside text need at their peak, as a multiple of the text:
// a large hostile reply must not cost many times its own size.

#include <gtest/gtest.h>

#include <string>

#include "commands/service_queries.hpp"
#include "memory/allocation_counter.hpp"

namespace {

using velk::testing::PeakAllocation;

TEST(ReaderMemory, TrimmingTheFirstClipAddressKeepsOneCopy) {
    constexpr std::size_t bytes = 8 * 1024 * 1024;
    const std::string address = " \u3000https://clips.example/" + std::string(bytes, 'x') + "\u00a0\n";
    PeakAllocation measure;
    const auto trimmed = velk::commands::trim_unicode_space(address);
    const auto peak = measure.peak();
    EXPECT_EQ(trimmed, "https://clips.example/" + std::string(bytes, 'x'));
    EXPECT_LE(peak, address.size() + 4096) << peak << " bytes for " << address.size();
}

}  // namespace
