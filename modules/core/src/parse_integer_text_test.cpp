/*
 * Checks the raising unsigned parsers of both widths and the optional forms, mostly through tables
 * of text, base and expected value or error. For refused texts the raising forms must give the
 * right error code and a message that starts with the input. The 32-bit table also runs its base 0
 * rows through the optional form, so that both forms are held to the same results.
 */
#include "core/parse_integer_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace corlith {
namespace {

struct parse_case_t {
    std::string text;
    std::int32_t base;
    std::optional<std::uint64_t> value;  // nothing: the parse fails
    // Used only when `value` is empty. The default suits malformed texts, so only the overflow
    // rows name an error.
    std::errc error = std::errc::invalid_argument;
};

// Runs one row against the 64-bit parser. FAIL returns from this helper alone, so the caller's
// loop still goes on to the remaining rows.
void check_case(const parse_case_t& c) {
    if (c.value.has_value()) {
        EXPECT_EQ(parse_integer_text(c.text.data(), c.text.size(), c.base), *c.value) << c.text;
        return;
    }
    try {
        (void)parse_integer_text(c.text.data(), c.text.size(), c.base);
        FAIL() << "no failure for \"" << c.text << "\" base " << c.base;
    } catch (const std::system_error& error) {
        // Error codes compare equal only when category and number both match; std::make_error_code
        // puts a std::errc in the generic category.
        EXPECT_EQ(error.code().category(), std::generic_category()) << c.text;
        EXPECT_EQ(error.code(), std::make_error_code(c.error)) << c.text;
        // Only the start of the message is compared, because std::system_error adds its own
        // description of the code after the given text.
        EXPECT_EQ(std::string(error.what()).substr(0, c.text.size()), c.text);
        // The message is the text itself, nothing appended by us.
        EXPECT_EQ(std::string(error.what()).find(c.text), 0U);
    }
}


constexpr auto out_of_range = std::errc::result_out_of_range;

TEST(ParseIntegerText, ParsesWholeTextOrThrowsWithTheText) {
    // The same text can differ by base: "-5" wraps to 2^64 - 5 with base 0 and is refused in base
    // 10, and "12ab" is invalid in base 10 but 0x12ab in base 16. "017" with base 0 is octal, 1 *
    // 8 + 7 = 15.
    const parse_case_t cases[] = {
        parse_case_t{"0x1f", 0, 31U}, parse_case_t{"0X1F", 0, 31U}, parse_case_t{"0b101", 0, 5U},
        parse_case_t{"0B11", 0, 3U}, parse_case_t{"017", 0, 15U}, parse_case_t{"07", 0, 7U},
        parse_case_t{"08", 0, std::nullopt}, parse_case_t{"0", 0, 0U}, parse_case_t{"0x", 0, std::nullopt},
        parse_case_t{"-5", 0, static_cast<std::uint64_t>(-5)}, parse_case_t{"+5", 0, 5U},
        parse_case_t{"-", 0, std::nullopt}, parse_case_t{"+", 0, std::nullopt},
        parse_case_t{"-0x10", 0, static_cast<std::uint64_t>(-16)}, parse_case_t{"4096", 0, 4096U},
        parse_case_t{"18446744073709551615", 10, UINT64_MAX}, parse_case_t{"18446744073709551615", 0, UINT64_MAX},
        parse_case_t{"18446744073709551616", 10, std::nullopt, out_of_range},
        parse_case_t{"0xffffffffffffffffff", 0, std::nullopt, out_of_range},
        // Overflow is reported before a stray character that follows the digits.
        parse_case_t{"99999999999999999999z", 10, std::nullopt, out_of_range},
        parse_case_t{"12ab", 10, std::nullopt}, parse_case_t{"12ab", 16, 0x12abU}, parse_case_t{"zz", 36, 1295U},
        parse_case_t{"-5", 10, std::nullopt}, parse_case_t{"+5", 10, 5U}, parse_case_t{"+", 10, std::nullopt},
        parse_case_t{"0x10", 16, std::nullopt}, parse_case_t{" 5", 10, std::nullopt},
        parse_case_t{"5 ", 10, std::nullopt}, parse_case_t{" 5", 0, std::nullopt}, parse_case_t{"", 0, std::nullopt},
        parse_case_t{"", 10, std::nullopt}, parse_case_t{"5", 1, std::nullopt}, parse_case_t{"5", 37, std::nullopt},
        parse_case_t{"101", 2, 5U}, parse_case_t{"102", 2, std::nullopt}};
    for (const parse_case_t& c : cases) {
        check_case(c);
    }
}

TEST(ParseIntegerText, StringViewOverloadUsesTheWholeView) {
    const std::string_view text = "123456";
    // The view ends in the middle of a longer run of digits, so reading past its size would give
    // more than 123.
    EXPECT_EQ(parse_integer_text(text.substr(0, 3), 10), 123U);
}

// Same shape as the 64-bit row, but with a 32-bit expected value, so that wrapped negatives are
// written at the width under test.
struct parse_32_case_t {
    std::string text;
    std::int32_t base;
    std::optional<std::uint32_t> value;  // nothing: the parse fails
    std::errc error = std::errc::invalid_argument;
};

TEST(ParseIntegerText2, SameRulesWithAThirtyTwoBitAccumulator) {
    // The overflow rows would all fit in 64 bits, so they show that the limit follows the result
    // type. "0x100000000" is 2^32, one past the maximum, and "-0x10" wraps to 2^32 - 16, which is
    // 0xFFFFFFF0.
    const parse_32_case_t cases[] = {
        {"4294967295", 10, 4294967295U},
        {"4294967296", 10, std::nullopt, out_of_range},
        {"99999999999", 10, std::nullopt, out_of_range},
        {"+7", 10, 7U},
        {"-7", 10, std::nullopt},
        {"12abc", 10, std::nullopt},
        {" 12", 10, std::nullopt},
        {"0x1F", 0, 31U},
        {"0b101", 0, 5U},
        {"017", 0, 15U},
        {"08", 0, std::nullopt},
        {"-1", 0, 4294967295U},
        {"-0x10", 0, 0xFFFFFFF0U},
        {"0xFFFFFFFF", 0, 0xFFFFFFFFU},
        {"0x100000000", 0, std::nullopt, out_of_range},
        {"", 10, std::nullopt},
        {"", 0, std::nullopt},
        {"+", 10, std::nullopt},
        {"+", 0, std::nullopt},
        {"0", 10, 0U},
        {"zz", 36, 1295U},
    };
    for (const parse_32_case_t& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" base " + std::to_string(c.base));
        // The optional form takes no base and always detects it, so it is called only for rows
        // with base 0. Other rows get an empty optional, which the refusal check below then
        // accepts without testing anything.
        const std::optional<std::uint32_t> tried =
            c.base == 0 ? try_parse_integer_text<std::uint32_t>(c.text) : std::nullopt;
        if (c.value.has_value()) {
            EXPECT_EQ(parse_integer_text_2(c.text, c.base), *c.value);
            if (c.base == 0) {
                EXPECT_EQ(tried, c.value);
            }
            // Accepted rows end here; what follows expects a refusal.
            continue;
        }
        EXPECT_FALSE(tried.has_value());
        try {
            (void)parse_integer_text_2(c.text, c.base);
            // Records the failure without leaving the function, so the later rows still run; FAIL
            // would return from the whole test.
            ADD_FAILURE() << "no failure";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(c.error));
            // The message is the input text itself.
            EXPECT_EQ(std::string(error.what()).find(c.text), 0U);
            if (!c.text.empty()) {
                EXPECT_EQ(std::string(error.what()).substr(0, c.text.size()), c.text);
            }
        }
    }
}

// The signed form keeps the sign where the unsigned ones wrap, so "-0x10" is -16. Its limits are
// lopsided: 9223372036854775808 is accepted only with a minus sign in front.
TEST(TryParseIntegerText, SignedSixtyFourBitFormDetectsTheBase) {
    EXPECT_EQ(try_parse_integer_text<std::int64_t>("-0x10"), -16);
    EXPECT_EQ(try_parse_integer_text<std::int64_t>("017"), 15);
    EXPECT_EQ(try_parse_integer_text<std::int64_t>("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(try_parse_integer_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(try_parse_integer_text<std::int64_t>("9223372036854775808").has_value());
    EXPECT_FALSE(try_parse_integer_text<std::int64_t>("").has_value());
    EXPECT_FALSE(try_parse_integer_text<std::int64_t>("12x").has_value());
}

}  // namespace
}  // namespace corlith
