/*
 * Runs the formatter over a table of values, thresholds and widths and compares the exact text.
 */
#include "core/format_value_to_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corlith {
namespace {

struct format_case_t {
    std::uint64_t value;
    std::uint64_t threshold;
    int width;
    std::string expected;
};

TEST(FormatValueToString, DecimalBelowThresholdPaddedHexFromIt) {
    // The rows cover both sides of the threshold (65535 stays decimal, 65536 turns hex), hex
    // longer than the width, widths of zero and below, and a 20-digit decimal that fills the digit
    // buffer. A threshold of 0 forces hex for every value.
    const format_case_t cases[] = {
        {0, 65536, 8, "0"},
        {4660, 65536, 8, "4660"},
        {65535, 65536, 8, "65535"},
        {65536, 65536, 8, "0x00010000"},
        {0xABCDEF12, 65536, 8, "0xabcdef12"},
        {0x1234567890ULL, 65536, 8, "0x1234567890"},
        {~std::uint64_t{0}, 65536, 8, "0xffffffffffffffff"},
        {255, 0, 0, "0xff"},
        {255, 0, -3, "0xff"},
        {~std::uint64_t{0} - 1, ~std::uint64_t{0}, 8, "18446744073709551614"},
        {10, 10, 4, "0x000a"},
    };
    for (const format_case_t& c : cases) {
        EXPECT_EQ(format_value_to_string(c.value, c.threshold, c.width), c.expected)
            << c.value << " threshold " << c.threshold << " width " << c.width;
    }
}

}  // namespace
}  // namespace corlith
