#include "core/codec/packed_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/span_utils.h"

namespace corlith {
namespace {

using bytes_t = std::vector<std::uint8_t>;

std::span<const std::uint8_t> view(const bytes_t& bytes) {
    return {bytes.data(), bytes.size()};
}

std::string location_file(const assertion_failure_t& failure) {
    return std::string(failure.location().file_name());
}

TEST(packed_int, decodes_signed_leb128) {
    struct row_t {
        bytes_t bytes;
        std::int64_t value;
        std::size_t length;
    };
    const std::vector<row_t> rows = {
        {{0x00}, 0, 1},
        {{0x3F}, 63, 1},
        {{0x40}, -64, 1},
        {{0x7F}, -1, 1},
        {{0x80, 0x01}, 128, 2},
        {{0xC0, 0x00}, 64, 2},
        {{0xFF, 0x7E}, -129, 2},
        {{0xE5, 0x8E, 0x26}, 624485, 3},
        {{0xC0, 0xBB, 0x78}, -123456, 3},
        // Trailing bytes after the value are not read.
        {{0x05, 0xFF, 0xFF}, 5, 1},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, INT64_MIN, 10},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, INT64_MAX, 10},
        // Bit 6 of a tenth byte does not extend the sign: it is past bit 63.
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}, 0, 10},
        // Only the lowest bit of the tenth byte counts.
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, INT64_MIN, 10},
        // Nine bytes: bit 62 is the sign and fills bit 63.
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}, -(std::int64_t{1} << 62), 9},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.bytes));
        const auto decoded = unpack_int<std::int64_t>(view(row.bytes));
        EXPECT_EQ(decoded.value, row.value);
        EXPECT_EQ(decoded.length, row.length);
        const auto as_unsigned = unpack_int<std::uint64_t>(view(row.bytes));
        EXPECT_EQ(as_unsigned.value, static_cast<std::uint64_t>(row.value));
        EXPECT_EQ(as_unsigned.length, row.length);
    }
}

TEST(packed_int, narrows_without_range_check) {
    const bytes_t kind = {0x81, 0x02};  // 257
    const auto as_u8 = unpack_int<std::uint8_t>(view(kind));
    EXPECT_EQ(as_u8.value, 1U);
    EXPECT_EQ(as_u8.length, 2U);
    const bytes_t large = {0x80, 0x80, 0x80, 0x80, 0x10};  // 2^32
    EXPECT_EQ(unpack_int<std::uint32_t>(view(large)).value, 0U);
    EXPECT_EQ(unpack_int<std::int64_t>(view(large)).value, std::int64_t{1} << 32);
    const bytes_t minus_one = {0x7F};
    EXPECT_EQ(unpack_int<std::uint32_t>(view(minus_one)).value, 0xFFFFFFFFU);
    EXPECT_EQ(unpack_int<std::int32_t>(view(minus_one)).value, -1);
    EXPECT_EQ(unpack_int<std::int8_t>(view(minus_one)).value, -1);
}

TEST(packed_int, refuses_cut_and_overlong_encodings) {
    struct row_t {
        bytes_t bytes;
        std::string message;
        codec_error_code_t code;
    };
    const bytes_t ten_continued(10, 0x80);
    bytes_t eleven(10, 0x80);
    eleven.push_back(0x01);
    const std::vector<row_t> rows = {
        {{}, "failed to unpack value; chunk too short", codec_error_code_t::input_too_short},
        {{0x80}, "failed to unpack value; chunk too short", codec_error_code_t::input_too_short},
        {{0xFF, 0xFF}, "failed to unpack value; chunk too short", codec_error_code_t::input_too_short},
        {ten_continued, "failed to unpack value; chunk too short", codec_error_code_t::input_too_short},
        {eleven, "failed to unpack value; invalid encoding", codec_error_code_t::invalid_packed_int},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.bytes));
        try {
            (void)unpack_int<std::int64_t>(view(row.bytes));
            ADD_FAILURE() << "no failure";
        } catch (const assertion_failure_t& failure) {
            EXPECT_EQ(std::string(failure.what()), row.message);
            EXPECT_EQ(location_file(failure), "modules/core/include/core/codec/packed_int.h");
        }
        try {
            (void)unpack_int_checked<std::int64_t>(view(row.bytes), "reader");
            ADD_FAILURE() << "no failure";
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.codec_code(), row.code);
            EXPECT_EQ(std::string(error.what()), "reader: " + codec_category().message(static_cast<int>(row.code)));
        }
    }
}

TEST(packed_int, every_first_byte_decodes_as_the_general_decoder_says) {
    // One-byte values take a shorter way; with any byte after them, and for
    // every width, the answer must be the general decoder's.
    for (unsigned first = 0; first < 256; ++first) {
        for (const bytes_t& tail : {bytes_t{}, bytes_t{0x01}, bytes_t{0x7F, 0x00}}) {
            bytes_t bytes{static_cast<std::uint8_t>(first)};
            bytes.insert(bytes.end(), tail.begin(), tail.end());
            SCOPED_TRACE(::testing::PrintToString(bytes));
            const packed_int_raw_t raw = packed_int_try_decode(view(bytes));
            if (raw.status != packed_int_status_t::ok) {
                EXPECT_THROW((void)unpack_int<std::int64_t>(view(bytes)), assertion_failure_t);
                continue;
            }
            const auto as_i64 = unpack_int<std::int64_t>(view(bytes));
            EXPECT_EQ(static_cast<std::uint64_t>(as_i64.value), raw.value);
            EXPECT_EQ(as_i64.length, raw.length);
            EXPECT_EQ(unpack_int<std::uint64_t>(view(bytes)).value, raw.value);
            EXPECT_EQ(unpack_int<std::uint32_t>(view(bytes)).value, static_cast<std::uint32_t>(raw.value));
            EXPECT_EQ(unpack_int<std::int8_t>(view(bytes)).value, static_cast<std::int8_t>(raw.value));
            EXPECT_EQ(unpack_int_checked<std::int64_t>(view(bytes), "reader").value, as_i64.value);
        }
    }
}

TEST(packed_int, decodes_the_same_with_eight_bytes_at_hand_or_fewer) {
    // With eight bytes or more at hand a value of up to eight bytes is
    // decoded without a loop; every length, sign and tail must agree with
    // the byte-by-byte decoding of the value alone.
    const auto encode = [](std::int64_t value) {
        bytes_t out;
        while (true) {
            const auto group = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0x7FU);
            value >>= 7;
            const bool done = (value == 0 && (group & 0x40U) == 0) || (value == -1 && (group & 0x40U) != 0);
            out.push_back(done ? group : static_cast<std::uint8_t>(group | 0x80U));
            if (done) {
                return out;
            }
        }
    };
    std::vector<std::int64_t> values = {0, 1, -1, 63, 64, -64, -65, std::numeric_limits<std::int64_t>::max(),
                                        std::numeric_limits<std::int64_t>::min()};
    for (unsigned bits = 1; bits < 63; ++bits) {
        const std::int64_t edge = std::int64_t{1} << bits;
        values.insert(values.end(), {edge - 1, edge, -edge, -edge - 1, edge + 1});
    }
    std::uint64_t state = 0x243F6A8885A308D3ULL;
    for (int i = 0; i < 2000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        values.push_back(static_cast<std::int64_t>(state) >> (state % 63));
    }
    for (const std::int64_t value : values) {
        SCOPED_TRACE(value);
        const bytes_t alone = encode(value);
        for (const std::uint8_t filler : {std::uint8_t{0x00}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
            bytes_t padded = alone;
            padded.resize(alone.size() + 9, filler);
            for (std::size_t size = alone.size(); size <= padded.size(); ++size) {
                const packed_int_raw_t raw = packed_int_try_decode(std::span<const std::uint8_t>(padded.data(), size));
                ASSERT_EQ(raw.status, packed_int_status_t::ok) << size;
                EXPECT_EQ(static_cast<std::int64_t>(raw.value), value) << size;
                EXPECT_EQ(raw.length, alone.size()) << size;
            }
        }
    }
    // Eight bytes that all continue: the value goes on, or is cut off.
    const bytes_t nine = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    const packed_int_raw_t long_one = packed_int_try_decode(view(nine));
    EXPECT_EQ(long_one.status, packed_int_status_t::ok);
    EXPECT_EQ(long_one.value, std::uint64_t{1} << 56);
    EXPECT_EQ(long_one.length, 9U);
    const bytes_t cut(9, 0x80);
    EXPECT_EQ(packed_int_try_decode(view(cut)).status, packed_int_status_t::too_short);
}

TEST(packed_int, decodes_values_in_a_row) {
    const bytes_t bytes = {0x80, 0x01, 0x7F, 0x2A, 0x81, 0x02, 0x99};
    const auto pair = unpack_pair<std::uint64_t, std::int32_t>(view(bytes));
    EXPECT_EQ(pair.value.first, 128U);
    EXPECT_EQ(pair.value.second, -1);
    EXPECT_EQ(pair.length, 3U);

    const auto sequence = unpack_ints<std::uint8_t, std::uint64_t, std::int64_t, std::uint8_t>(view(bytes));
    EXPECT_EQ(std::get<0>(sequence.value), 128U);
    EXPECT_EQ(std::get<1>(sequence.value), std::uint64_t(-1));
    EXPECT_EQ(std::get<2>(sequence.value), 42);
    EXPECT_EQ(std::get<3>(sequence.value), 1U);
    EXPECT_EQ(sequence.length, 6U);

    // The last member runs past the end: the whole sequence fails.
    EXPECT_THROW((void)(unpack_ints<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                    std::int64_t>(view(bytes))),
                 assertion_failure_t);
    const bytes_t one = {0x01};
    EXPECT_THROW((void)(unpack_pair<std::int64_t, std::int64_t>(view(one))), assertion_failure_t);
}

TEST(span_utils, cuts_within_bounds_only) {
    const bytes_t bytes = {1, 2, 3};
    const auto s = view(bytes);
    EXPECT_EQ(span_first(s, 2).size(), 2U);
    EXPECT_EQ(span_first(s, 3).size(), 3U);
    EXPECT_EQ(span_skip(s, 1).front(), 2U);
    EXPECT_TRUE(span_skip(s, 3).empty());
    for (const std::size_t n : {std::size_t{4}, std::size_t{1000}}) {
        try {
            (void)span_skip(s, n);
            ADD_FAILURE() << "no failure";
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), "n <= s.size()");
            EXPECT_EQ(location_file(failure), "modules/core/include/core/span_utils.h");
        }
        EXPECT_THROW((void)span_first(s, n), assertion_failure_t);
    }
}

}  // namespace
}  // namespace corlith
