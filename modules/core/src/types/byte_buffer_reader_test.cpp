#include "core/types/byte_buffer_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assertion.h"

namespace corlith {
namespace {

using bytes_t = std::vector<std::uint8_t>;

constexpr std::string_view this_file = "modules/core/src/types/byte_buffer_reader_test.cpp";

TEST(byte_buffer_reader, reads_in_either_byte_order) {
    const bytes_t bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    byte_buffer_reader_t host(bytes);
    EXPECT_FALSE(host.is_swapped());
    EXPECT_EQ(host.read_u8(), 0x01U);
    EXPECT_EQ(host.read_u16(), 0x0302U);
    EXPECT_EQ(host.read_u32(), 0x07060504U);
    EXPECT_EQ(host.read_u64(), 0x0F0E0D0C0B0A0908ULL);
    EXPECT_EQ(host.offset(), 15U);
    EXPECT_EQ(host.remaining(), 0U);

    byte_buffer_reader_t swapped(bytes, byte_order_t::swapped);
    EXPECT_TRUE(swapped.is_swapped());
    EXPECT_EQ(swapped.read_u8(), 0x01U);
    EXPECT_EQ(swapped.read_u16(), 0x0203U);
    EXPECT_EQ(swapped.read_u32(), 0x04050607U);
    EXPECT_EQ(swapped.read_u64(), 0x08090A0B0C0D0E0FULL);

    const bytes_t forty = {0x00, 0x00, 0x00, 0x28};
    byte_buffer_reader_t big(forty, byte_order_t::swapped);
    EXPECT_EQ(big.read_u32(), 40U);
}

TEST(byte_buffer_reader, switches_order_between_reads) {
    const bytes_t bytes = {0x12, 0x34, 0x12, 0x34};
    byte_buffer_reader_t reader(bytes, byte_order_t::host, 0);
    EXPECT_EQ(reader.read_u16(), 0x3412U);
    reader.set_byte_order(byte_order_t::swapped);
    EXPECT_TRUE(reader.is_swapped());
    EXPECT_EQ(reader.read_u16(), 0x1234U);
    reader.set_byte_order(byte_order_t::host);
    EXPECT_FALSE(reader.is_swapped());
}

TEST(byte_buffer_reader, starts_at_an_offset) {
    const bytes_t bytes = {0xAA, 0xBB, 0xCC};
    byte_buffer_reader_t reader(bytes, byte_order_t::host, 2);
    EXPECT_EQ(reader.read_u8(), 0xCCU);
    byte_buffer_reader_t at_end(bytes, byte_order_t::host, 3);
    EXPECT_EQ(at_end.remaining(), 0U);
    int line = 0;
    try {
        // clang-format off
        line = __LINE__; byte_buffer_reader_t beyond(bytes, byte_order_t::host, 4);
        // clang-format on
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "offset <= buffer.size()");
        EXPECT_EQ(failure.location().file_name(), this_file);
        EXPECT_EQ(failure.location().line, line);
    }
}

TEST(byte_buffer_reader, refuses_reads_past_the_end_at_the_callers_location) {
    const bytes_t bytes = {1, 2, 3, 4};
    byte_buffer_reader_t reader(bytes);
    EXPECT_EQ(reader.read_u32(), 0x04030201U);
    EXPECT_EQ(reader.offset(), 4U);

    struct row_t {
        std::string check;
        std::size_t offset;
    };
    const std::vector<row_t> rows = {
        {"(offset + 1) <= buffer.size()", 4},
        {"(offset + 2) <= buffer.size()", 3},
        {"(offset + 4) <= buffer.size()", 1},
        {"(offset + 8) <= buffer.size()", 0},
        {"(offset + len) <= buffer.size()", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.check);
        byte_buffer_reader_t r(bytes, byte_order_t::host, row.offset);
        int line = 0;
        try {
            // Each read is on the same line as the line number it records.
            // clang-format off
            if (row.check.find("+ 1)") != std::string::npos) { line = __LINE__; (void)r.read_u8(); }
            if (row.check.find("+ 2)") != std::string::npos) { line = __LINE__; (void)r.read_u16(); }
            if (row.check.find("+ 4)") != std::string::npos) { line = __LINE__; (void)r.read_u32(); }
            if (row.check.find("+ 8)") != std::string::npos) { line = __LINE__; (void)r.read_u64(); }
            if (row.check.find("len") != std::string::npos) { line = __LINE__; (void)r.read_span(3); }
            // clang-format on
            ADD_FAILURE() << "no failure";
        } catch (const assertion_failure_t& failure) {
            EXPECT_EQ(std::string(failure.what()), row.check);
            EXPECT_EQ(failure.location().file_name(), this_file);
            EXPECT_EQ(failure.location().line, line);
        }
    }
}

TEST(byte_buffer_reader, reads_spans) {
    const bytes_t bytes = {1, 2, 3, 4, 5};
    byte_buffer_reader_t reader(bytes, byte_order_t::host, 1);
    const auto middle = reader.read_span(3);
    ASSERT_EQ(middle.size(), 3U);
    EXPECT_EQ(middle.data(), bytes.data() + 1);
    EXPECT_EQ(reader.offset(), 4U);
    const auto rest = reader.read_span(reader.size() - reader.offset());
    EXPECT_EQ(rest.size(), 1U);
    const auto none = reader.read_span(reader.size() - reader.offset());
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(reader.offset(), 5U);
    // A huge length cannot wrap the bounds check around.
    EXPECT_THROW((void)reader.read_span(SIZE_MAX), assertion_failure_t);
    byte_buffer_reader_t fresh(bytes);
    EXPECT_THROW((void)fresh.read_span(SIZE_MAX), assertion_failure_t);
    EXPECT_EQ(fresh.offset(), 0U);

    byte_buffer_reader_t empty(std::span<const std::uint8_t>{});
    EXPECT_TRUE(empty.read_span(0).empty());
    EXPECT_THROW((void)empty.read_u8(), assertion_failure_t);
}

TEST(byte_buffer_reader, call_site_can_be_given_explicitly) {
    const bytes_t bytes = {1};
    byte_buffer_reader_t reader(bytes);
    const source_location_t where = make_source_location("elsewhere.cpp", 13, 77);
    try {
        (void)reader.read_u16(where);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_EQ(failure.location().file_name(), "elsewhere.cpp");
        EXPECT_EQ(failure.location().line, 77);
    }
}

}  // namespace
}  // namespace corlith
