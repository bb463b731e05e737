#include "core/types/build_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/assertion.h"

namespace corlith {
namespace {

constexpr std::uint64_t gnu_word = 0x00554E47;  // "GNU\0" little-endian

build_id_t hex(std::string_view text) {
    return build_id_from_hex(text);
}

/// A 20-byte identifier with a header whose length field is 32: its last
/// 8 bytes are the descriptor.
build_id_t cut_note(std::uint64_t descriptor_word) {
    return build_id_from_words(20, 32, (gnu_word << 32) | 3U, descriptor_word);
}

std::string failure_text(auto&& call) {
    try {
        call();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "no failure";
}

TEST(build_id, builds_from_hex_words_and_bytes) {
    const auto id = hex("0A1b");
    EXPECT_EQ(id.size(), 2U);
    EXPECT_EQ(id.to_hex_string(), "0a1b");
    EXPECT_EQ(print_build_id(id), "0x0a1b");
    std::ostringstream out;
    out << id;
    EXPECT_EQ(out.str(), "0x0a1b");

    const auto empty = hex("");
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(empty.is_invalid());
    EXPECT_EQ(print_build_id(empty), "<empty>");
    EXPECT_EQ(empty.to_hex_string(), "");
    EXPECT_EQ(empty, build_id_t{});

    const auto words = build_id_from_words(20, 0x04030201U, 0x0C0B0A0908070605ULL, 0x14131211100F0E0DULL);
    EXPECT_EQ(words.to_hex_string(), "0102030405060708090a0b0c0d0e0f1011121314");
    const auto short_words = build_id_from_words(5, 0x04030201U, 0x0C0B0A0908070605ULL, 0);
    EXPECT_EQ(short_words.to_hex_string(), "0102030405");
    EXPECT_EQ(short_words, hex("0102030405"));

    const std::vector<std::uint8_t> bytes = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(build_id_from_bytes(bytes), hex("deadbeef"));
    const std::string forty(40, 'f');
    EXPECT_EQ(hex(forty).size(), 20U);
}

TEST(build_id, refuses_bad_construction) {
    const std::vector<std::uint8_t> too_many(21, 1);
    const std::string digits_42(42, '0');
    EXPECT_EQ(failure_text([] { (void)build_id_from_words(21, 0, 0, 0); }), "size <= max_payload_size");
    EXPECT_EQ(failure_text([] { (void)build_id_from_hex("abc"); }), "(str.size() % 2) == 0");
    EXPECT_EQ(failure_text([&] { (void)build_id_from_hex(digits_42); }), "str.size() <= (max_payload_size * 2)");
    EXPECT_EQ(failure_text([] { (void)build_id_from_hex("0G"); }), "Invalid hex character in build_id string");
    EXPECT_EQ(failure_text([] { (void)build_id_from_hex("g0"); }), "Invalid hex character in build_id string");
    EXPECT_EQ(failure_text([&] { (void)build_id_from_bytes(too_many); }), "data.size() <= max_payload_size");
}

TEST(build_id, invalid_identifiers) {
    auto invalid = hex("0102");
    invalid.set_invalid(true);
    EXPECT_EQ(print_build_id(invalid), "<invalid>");
    EXPECT_EQ(print_build_id(build_id_t::make_invalid()), "<invalid>");
    EXPECT_FALSE(invalid.has_note_header());
    EXPECT_NE(invalid, hex("0102"));

    const std::vector<build_id_t> valid = {build_id_t{}, hex("ff"), hex(std::string(40, 'f')), cut_note(1)};
    for (const auto& id : valid) {
        SCOPED_TRACE(print_build_id(id));
        EXPECT_LT(id, invalid);
        EXPECT_LT(id, build_id_t::make_invalid());
        EXPECT_FALSE(invalid.equals_filtered(id));
        EXPECT_FALSE(id.equals_filtered(invalid));
        EXPECT_FALSE(invalid.prefix_equals_filtered(id));
        EXPECT_FALSE(id.prefix_equals_filtered(invalid));
    }
    EXPECT_TRUE(invalid.equals_filtered(build_id_t::make_invalid()));
    EXPECT_TRUE(build_id_t::make_invalid().prefix_equals_filtered(invalid));
}

TEST(build_id, orders_bytewise_then_shorter_first) {
    std::vector<build_id_t> ids = {hex("02"), hex("0100"), hex("01"), hex(""), hex("ff"), hex("0101")};
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> printed;
    for (const auto& id : ids) {
        printed.push_back(print_build_id(id));
    }
    EXPECT_EQ(printed, (std::vector<std::string>{"<empty>", "0x01", "0x0100", "0x0101", "0x02", "0xff"}));
    EXPECT_EQ(hex("AB") <=> hex("ab"), std::strong_ordering::equal);
}

TEST(build_id, recognises_note_headers) {
    struct row_t {
        build_id_t id;
        bool header;
        std::string descriptor;
    };
    const std::vector<row_t> rows = {
        {build_id_t{}, true, ""},
        {cut_note(0x0807060504030201ULL), true, "0102030405060708"},
        {build_id_from_words(20, 20, (gnu_word << 32) | 3U, 0), true, "0000000000000000"},
        {build_id_from_words(20, 19, (gnu_word << 32) | 3U, 0), false, ""},
        {build_id_from_words(16, 16, 4, 0), false, ""},
        {build_id_from_words(16, 16, (gnu_word << 32) | 3U, 0xAABBCCDD), true, "ddccbbaa"},
        {build_id_from_words(16, 16, (0x00554E48ULL << 32) | 3U, 0xAABBCCDD), false, ""},
        {build_id_from_words(12, 12, (gnu_word << 32) | 3U, 0), true, ""},
        {hex("060000000300"), true, ""},
        {hex("060000000301"), false, ""},
        {hex("0500000003"), true, ""},
        {hex("0500000004"), false, ""},
        {hex("04000000"), true, ""},
        {hex("02"), false, ""},
        {hex("0200"), true, ""},
        {hex("01"), true, ""},
        {hex("0a0000000300000047"), false, ""},
        {hex("0900000003000000474e"), false, ""},
        {hex("0a00000003000000474e"), true, ""},
        {hex("0a00000003000000474f"), false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(print_build_id(row.id));
        EXPECT_EQ(row.id.has_note_header(), row.header);
        if (row.header) {
            EXPECT_EQ(build_id_from_bytes(row.id.descriptor()).to_hex_string(), row.descriptor);
        }
    }
}

TEST(build_id, filtered_equality_looks_through_the_header) {
    const auto noted = cut_note(0x0807060504030201ULL);
    const auto plain_match = hex("0102030405060708aabbccdd");
    const auto exact = hex("0102030405060708");
    const auto plain_other = hex("0102030405060709aabbccdd");
    const auto plain_short = hex("01020304");
    struct row_t {
        build_id_t a;
        build_id_t b;
        bool equal;
    };
    const std::vector<row_t> rows = {
        {noted, plain_match, true},
        {noted, exact, true},
        {noted, plain_other, false},
        {noted, plain_short, false},
        {noted, noted, true},
        {noted, cut_note(0x0807060504030201ULL), true},
        {noted, cut_note(0x0907060504030201ULL), false},
        {noted, build_id_from_words(16, 16, (gnu_word << 32) | 3U, 0x04030201), false},
        {build_id_from_words(16, 16, (gnu_word << 32) | 3U, 0x04030201), plain_match, true},
        // An empty identifier equals every identifier without a header.
        {build_id_t{}, plain_match, true},
        {build_id_t{}, build_id_t{}, true},
        {build_id_t{}, noted, false},
        // Two headers with empty descriptors are equal.
        {build_id_t{}, build_id_from_words(12, 12, (gnu_word << 32) | 3U, 0), true},
        // Neither has a header: plain equality.
        {plain_match, plain_match, true},
        {plain_match, plain_other, false},
        {plain_short, hex("0102030405"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(print_build_id(row.a) + " vs " + print_build_id(row.b));
        EXPECT_EQ(row.a.equals_filtered(row.b), row.equal);
        EXPECT_EQ(row.b.equals_filtered(row.a), row.equal);
    }
}

TEST(build_id, prefix_equality_looks_at_the_first_header_only) {
    const auto noted = cut_note(0x0807060504030201ULL);
    struct row_t {
        build_id_t a;
        build_id_t b;
        bool equal;
    };
    const std::vector<row_t> rows = {
        {build_id_t{}, hex("0102"), true},
        {build_id_t{}, noted, true},
        {build_id_t{}, build_id_t{}, true},
        {hex("0102"), build_id_t{}, false},
        {hex("0102"), hex("0102"), true},
        {hex("0102"), hex("010203"), false},
        {noted, hex("0102030405060708ff"), true},
        {noted, hex("01020304050607"), false},
        {noted, build_id_t{}, false},
        // Only the first identifier's header is looked through.
        {noted, noted, false},
        {hex("0102030405060708"), noted, false},
        // A header without a complete descriptor accepts any valid identifier.
        {build_id_from_words(12, 12, (gnu_word << 32) | 3U, 0), hex("ff"), true},
        {hex("0500000003"), hex("ff"), true},
        {build_id_from_words(13, 13, (gnu_word << 32) | 3U, 0x7F), hex("7f00"), true},
        {build_id_from_words(13, 13, (gnu_word << 32) | 3U, 0x7F), hex("8f00"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(print_build_id(row.a) + " vs " + print_build_id(row.b));
        EXPECT_EQ(row.a.prefix_equals_filtered(row.b), row.equal);
    }
}

}  // namespace
}  // namespace corlith
