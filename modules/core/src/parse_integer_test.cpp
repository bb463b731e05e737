/*
 * Checks the signed 64-bit parser with a table of base, text and expected result, where an empty
 * optional stands for a refusal. A second test covers explicit lengths, a null pointer and an
 * embedded zero byte.
 */
#include "core/parse_integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corlith {
namespace {

constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();

struct row_t {
    int base;
    std::string text;
    std::optional<std::int64_t> expected;
};

TEST(parse_integer_auto_base, parses_whole_texts_only) {
    // The range rows sit on both sides of the limits: the magnitude 9223372036854775808 is
    // accepted with a minus sign and refused without one. Prefixes count only with base 0, so
    // "0x10" is refused in base 16, and "010" is 8 with base 0 while "0123" is 123 in base 10.
    const std::vector<row_t> rows = {
        // The text chooses the base.
        {0, "0x1F", 31},
        {0, "0X1f", 31},
        {0, "0b101", 5},
        {0, "0B11", 3},
        {0, "010", 8},
        {0, "07", 7},
        {0, "00", 0},
        {0, "0", 0},
        {0, "-0", 0},
        {0, "-0x10", -16},
        {0, "+42", 42},
        {0, "-42", -42},
        {0, "08", std::nullopt},
        {0, "0x", std::nullopt},
        {0, "0b", std::nullopt},
        {0, "0b2", std::nullopt},
        {0, "0x1G", std::nullopt},
        {0, "", std::nullopt},
        {0, "-", std::nullopt},
        {0, "+", std::nullopt},
        {0, "0x7fffffffffffffff", highest},
        {0, "0x8000000000000000", std::nullopt},
        {0, "-0x8000000000000000", lowest},
        {0, "-9223372036854775808", lowest},
        {0, "9223372036854775808", std::nullopt},
        // Explicit bases.
        {10, "123", 123},
        {10, "+123", 123},
        {10, "-123", -123},
        {10, "0123", 123},
        {10, "12a", std::nullopt},
        {10, " 12", std::nullopt},
        {10, "12 ", std::nullopt},
        {10, "9223372036854775807", highest},
        {10, "9223372036854775808", std::nullopt},
        {10, "-9223372036854775808", lowest},
        {10, "-9223372036854775809", std::nullopt},
        {10, "99999999999999999999999", std::nullopt},
        {16, "ff", 255},
        {16, "0x10", std::nullopt},
        {2, "1011", 11},
        {2, "102", std::nullopt},
        {36, "Zz", 35 * 36 + 35},
        {8, "777", 511},
        {8, "8", std::nullopt},
        // A doubled sign is refused in every form.
        {0, "--5", std::nullopt},
        {0, "-+5", std::nullopt},
        {10, "+-5", std::nullopt},
        {10, "--5", std::nullopt},
        {0, "0x-5", std::nullopt},
        // Bases outside the supported range.
        {1, "0", std::nullopt},
        {37, "1", std::nullopt},
        {-1, "1", std::nullopt},
    };
    for (const auto& row : rows) {
        // Names the base and text in a failure report, which would otherwise show only the two
        // results.
        SCOPED_TRACE("base " + std::to_string(row.base) + " text \"" + row.text + "\"");
        EXPECT_EQ(parse_integer_auto_base(row.text.data(), row.text.size(), row.base), row.expected);
    }
}

TEST(parse_integer_auto_base, reads_only_the_given_length) {
    const char text[] = "12345";
    // The digits '4' and '5' follow directly in memory, so a parser that looked for a terminator
    // would return 12345.
    EXPECT_EQ(parse_integer_auto_base(text, 3, 10), 123);
    EXPECT_EQ(parse_integer_auto_base(text, 0, 10), std::nullopt);
    EXPECT_EQ(parse_integer_auto_base(nullptr, 0, 0), std::nullopt);
    // An embedded zero byte is a stray character, not the end of the text.
    const std::string with_nul("12\0" "3", 4);
    // The literal is split so that the zero escape and the '3' do not merge into one octal escape,
    // and the length of 4 keeps the characters after the zero byte.
    EXPECT_EQ(parse_integer_auto_base(with_nul, 10), std::nullopt);
}

}  // namespace
}  // namespace corlith
