// How much memory the readers of outside text need at their peak, as a multiple of the text:
// a large hostile reply must not cost many times its own size.

#include <gtest/gtest.h>

#include <string>

#include "commands/service_queries.hpp"
#include "memory/allocation_counter.hpp"
#include "platform/json_read.hpp"
#include "platform/text.hpp"

namespace {

namespace json = velk::json;
using velk::testing::PeakAllocation;

// "[v,v,...,v]" of about `bytes` bytes.
std::string array_of(const std::string& element, std::size_t bytes) {
    std::string out = "[";
    out.reserve(bytes + element.size() + 2);
    while (out.size() < bytes) {
        out += element;
        out += ',';
    }
    out.back() = ']';
    return out;
}

TEST(ReaderMemory, ArraysOfSmallValuesCostAFewTimesTheirText) {
    constexpr std::size_t bytes = 4 * 1024 * 1024;
    for (const std::string element : {"0", "true", "\"a\"", "[]", "{\"k\":1}"}) {
        SCOPED_TRACE(element);
        const auto text = array_of(element, bytes);
        PeakAllocation measure;
        auto doc = json::Document::parse(text);
        const auto peak = measure.peak();
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(doc->root().size(), (text.size() - 1) / (element.size() + 1));
        EXPECT_LE(peak, 16 * text.size()) << peak << " bytes for " << text.size();
    }
}

TEST(ReaderMemory, TrimmingTheFirstClipAddressKeepsOneCopy) {
    constexpr std::size_t bytes = 8 * 1024 * 1024;
    const std::string address = " \u3000https://clips.example/" + std::string(bytes, 'x') + "\u00a0\n";
    PeakAllocation measure;
    const auto trimmed = std::string(velk::text::trim_unicode_space(address));  // the one copy the clip keeps
    const auto peak = measure.peak();
    EXPECT_EQ(trimmed, "https://clips.example/" + std::string(bytes, 'x'));
    EXPECT_LE(peak, address.size() + 4096) << peak << " bytes for " << address.size();
}

}  // namespace
