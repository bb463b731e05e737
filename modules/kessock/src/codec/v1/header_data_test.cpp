/*
 * Writes synthetic kessock files with testing::write_kessock and checks what
 * detect_type_and_version and decode_header_data make of them. The tests start from
 * small_header(), a minimal valid header, and change the fields they are about, so a failure
 * points at that change. decode() joins the two steps, and decode_written() also keeps the file
 * bytes next to the result, since the header holds views into them. Malformed input is expected to
 * end in one of two exception types: codec_exception_t for bad values, or assertion_failure_t for
 * a failed check or a read past the end.
 */
#include "kessock/codec/v1/header_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "modules/kessock/src/testing/kessock_writer.h"

namespace corlith::kessock::codec::v1 {
namespace {

using testing::test_header_t;

// The result holds views into `file`, so the caller has to keep that vector alive;
// decode_written() does this by storing both. A missing magic is thrown as std::runtime_error,
// which the handlers in MalformedHeadersAreRefused do not take for a refused header.
header_data_t decode(const std::vector<std::uint8_t>& file) {
    const auto type = detect_type_and_version(file);
    if (!type) {
        throw std::runtime_error("no magic");
    }
    return decode_header_data(*type, file);
}

/// A decoded header with the file its views point into.
struct decoded_t {
    std::vector<std::uint8_t> file;
    header_data_t header;
};

decoded_t decode_written(const test_header_t& h) {
    // The file is put in its final place before it is decoded. Decoding a temporary vector instead
    // would leave the views dangling once it is destroyed.
    decoded_t result{testing::write_kessock(h), {}};
    result.header = decode(result.file);
    return result;
}

// "name\0worker\0" and friends: offsets 0, 5, 12.
test_header_t small_header() {
    test_header_t h;
    // The explicit length 15 is needed because a plain literal would stop at the first NUL. The
    // last string, "img", has no NUL of its own and ends at the end of the table.
    h.strings = std::string("name\0worker\0img", 15);
    h.name = 0;
    h.events_per_core = 2;
    h.cores = {{1, 0x410FD034, 9, 7, 2, {0x11, 0x08}}};
    h.tasks = {{100, 1, 5}};
    h.mappings = {{100, 1, 0x1000, 0x200, 0x10, 12}};
    h.charts = {{0, 1, 1, 0}};
    // The leading 0 is the chart index and 5, 12, 0 are the string offsets of name, units and
    // description; the last three numbers are counter class, counter display and the flag.
    h.series = {{0, 5, 12, 0, 0xff, 2.0, 1, 1, 0}};
    h.buffer_length = 64;
    return h;
}

TEST(KessockHeader, TypeAndVersionComeFromTheMagicSearch) {
    struct case_t {
        bool big_endian;
        bool is_64bit;
    };
    for (const case_t c : {case_t{false, false}, case_t{false, true}, case_t{true, false}, case_t{true, true}}) {
        test_header_t h = small_header();
        h.big_endian = c.big_endian;
        h.is_64bit = c.is_64bit;
        // Three bytes in front of the magic make the search work for its result: magic_offset must
        // be 3, not 0, and the header still has to decode.
        h.junk = 3;
        h.version = 2;
        const auto file = testing::write_kessock(h);
        const auto type = detect_type_and_version(file);
        ASSERT_TRUE(type);
        EXPECT_EQ(type->magic_offset, 3u);
        EXPECT_EQ(type->header_size, 12u);
        EXPECT_EQ(type->version_no, version_no_t::v2);
        EXPECT_EQ(type->is_64bit, c.is_64bit);
        EXPECT_EQ(type->byte_swap, c.big_endian);
        const header_data_t header = decode_header_data(*type, file);
        EXPECT_EQ(header.name, "name");
        ASSERT_EQ(header.cores.size(), 1u);
        EXPECT_EQ(header.cores[0].core_word, 9u);
        EXPECT_EQ(header.mappings.at(0).start, 0x1000u);
        EXPECT_EQ(header.mappings.at(0).image_name, "img");
    }
}

TEST(KessockHeader, AVersionOutsideOneToThreeIsRefused) {
    const auto file = testing::write_kessock(small_header());
    type_and_version_t type = *detect_type_and_version(file);
    type.version_no = static_cast<version_no_t>(4);
    try {
        (void)decode_header_data(type, file);
        FAIL() << "accepted version 4";
    } catch (const assertion_failure_t& e) {
        // The message is the source text of the checked condition, so rewording that condition
        // changes this string too.
        EXPECT_STREQ(e.what(), "(type_and_version.version_no >= version_no_t::v1) && "
                               "(type_and_version.version_no <= version_no_t::v3)");
    }
}

TEST(KessockHeader, FieldsAndSectionsAreParsed) {
    test_header_t h = small_header();
    // Event counts 3, 0, 1 and 2 are set against two slots per core, to cover more events than
    // slots, none, some and exactly as many. Key 7 comes back at the third core to show that
    // groups are numbered by first appearance.
    h.cores = {{1, 0x410FD034, 9, 7, 3, {1, 2, 3}}, {2, 0x1, 8, 3, 0, {4, 5}}, {3, 0x2, 7, 7, 1, {6, 7}},
               {4, 0x3, 6, 9, 2, {8, 9}}};
    h.unknown_24 = 0x2424;
    h.unknown_32 = 0x3232;
    h.unknown_84 = 0x8484;
    h.timestamp_base = 50;
    h.timestamp_multiplier = 1000;
    h.timestamp_divisor = 24;
    h.tasks = {{100, 1, 5}, {200, 2, 0}, {300, 3, 0}};
    // Three tasks are stored but two are valid: task_count stays 3 while the decoded list has 2,
    // so the two numbers must not be used for one another.
    h.valid_tasks = 2;
    // The last number is a set of flag bits. 0x0F sets the four flags checked below, while 0x02
    // sets average_cores alone, which pins that flag to bit 1.
    h.charts = {{0, 2, 3, 0x0F}, {12, 3, 2, 0x02}};
    h.series = {{1, 5, 12, 0, 0xff, 2.5, 3, 2, 1}, {0, 0, 0, 0, 1, 1.0, 2, 3, 0}, {1, 12, 0, 5, 2, 0.5, 1, 4, 0}};
    h.buffer_length = 100;
    h.write_offset = 30;
    h.read_offset = 20;
    h.buffer_full = 1;
    h.store_word = 0x77;
    h.data = {1, 2, 3};
    const decoded_t decoded = decode_written(h);
    const header_data_t& header = decoded.header;

    EXPECT_EQ(header.core_count, 4u);
    EXPECT_EQ(header.task_count, 3u);
    EXPECT_EQ(header.events_per_core, 2u);
    EXPECT_EQ(header.string_table_capacity, 15u);
    EXPECT_EQ(header.string_table.size(), 15u);
    EXPECT_EQ(header.unknown_24, 0x2424u);
    EXPECT_EQ(header.unknown_32, 0x3232u);
    EXPECT_EQ(header.unknown_84, 0x8484u);
    EXPECT_EQ(header.data_store_type, 3u);
    // 1000/24 reduces to 125/3.
    EXPECT_EQ(header.timestamp_multiplier, 125u);
    EXPECT_EQ(header.timestamp_divisor, 3u);
    // Ticks count from the base: 74 - 50 = 24, and 24 * 125 / 3 = 1000. A tick before the base,
    // such as 49, gives 0 instead of wrapping round.
    EXPECT_EQ(header.ticks_to_ns(50 + 24), 1000u);
    EXPECT_EQ(header.ticks_to_ns(49), 0u);

    // Group keys 7, 3, 7, 9 number as 0, 1, 0, 2; an event count above the
    // slots keeps them all, 0 keeps none.
    ASSERT_EQ(header.cores.size(), 4u);
    EXPECT_EQ(header.cores[0].group_index, 0u);
    EXPECT_EQ(header.cores[1].group_index, 1u);
    EXPECT_EQ(header.cores[2].group_index, 0u);
    EXPECT_EQ(header.cores[3].group_index, 2u);
    EXPECT_EQ(header.cores[0].event_types, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(header.cores[1].event_types.empty());
    EXPECT_EQ(header.cores[2].event_types, (std::vector<std::uint32_t>{6}));
    EXPECT_EQ(header.cores[3].event_types, (std::vector<std::uint32_t>{8, 9}));

    // Entries beyond the valid count are dropped.
    ASSERT_EQ(header.tasks.size(), 2u);
    EXPECT_EQ(header.tasks[0], (task_entry_t{100, 1, "worker"}));
    EXPECT_EQ(header.tasks[1], (task_entry_t{200, 2, "name"}));
    ASSERT_EQ(header.mappings.size(), 1u);
    EXPECT_EQ(header.mappings[0], (mmap_entry_t{100, 1, 0x1000, 0x200, 0x10, "img"}));

    ASSERT_EQ(header.charts.size(), 2u);
    const chart_t& first = header.charts[0];
    EXPECT_EQ(first.name, "name");
    EXPECT_EQ(first.composition, series_composition_t::overlay);
    EXPECT_EQ(first.rendering, graph_rendering_type_t::bar);
    EXPECT_TRUE(first.average_selection && first.average_cores && first.percentage && first.per_cpu);
    const chart_t& second = header.charts[1];
    EXPECT_EQ(second.composition, series_composition_t::log10);
    EXPECT_EQ(second.rendering, graph_rendering_type_t::line);
    EXPECT_FALSE(second.average_selection || second.percentage || second.per_cpu);
    EXPECT_TRUE(second.average_cores);
    // Series go to the chart their index names, in file order.
    ASSERT_EQ(first.series.size(), 1u);
    ASSERT_EQ(second.series.size(), 2u);
    EXPECT_EQ(second.series[0].name, "worker");
    EXPECT_EQ(second.series[0].units, "img");
    // The multiplier is kept as the 64 bits of the double, so the test compares bit patterns and
    // not a number.
    EXPECT_EQ(second.series[0].multiplier, std::bit_cast<std::uint64_t>(2.5));
    EXPECT_EQ(second.series[0].counter_class, counter_class_t::absolute);
    EXPECT_EQ(second.series[0].counter_display, counter_display_t::average);
    EXPECT_TRUE(second.series[0].series_flag);
    EXPECT_EQ(first.series[0].counter_class, counter_class_t::incident);
    EXPECT_EQ(first.series[0].counter_display, counter_display_t::hertz);
    EXPECT_EQ(second.series[1].counter_display, counter_display_t::maximum);
    EXPECT_EQ(second.series[1].description, "worker");

    EXPECT_EQ(header.data_store_params, (data_store_params_t{100, 30, 20, 1, 0x77}));
    EXPECT_EQ(std::vector<std::uint8_t>(header.file_contents_after_header.begin(),
                                        header.file_contents_after_header.end()),
              (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(KessockHeader, CountsOfZeroReadNoSection) {
    test_header_t h = small_header();
    h.tasks.clear();
    h.series.clear();
    h.charts.clear();
    h.timestamp_base = 77;
    h.timestamp_multiplier = 0;
    // A multiplier and divisor of 0 have the greatest common divisor 0, so reducing them must not
    // divide by it. The tick 1000 below lies after the base 77, which means its result 0 comes
    // from the zero ratio and not from the rule for early ticks.
    h.timestamp_divisor = 0;
    h.mappings = {{0, 0, 0x10, 0x20, 0x30, 5}, {0, 0, 0x40, 0x50, 0x60, 0}};
    h.valid_mappings = 1;
    const decoded_t decoded = decode_written(h);
    const header_data_t& header = decoded.header;
    EXPECT_TRUE(header.tasks.empty());
    EXPECT_TRUE(header.charts.empty());
    // Without tasks a mapping takes the base and task 0.
    ASSERT_EQ(header.mappings.size(), 1u);
    EXPECT_EQ(header.mappings[0], (mmap_entry_t{77, 0, 0x10, 0x20, 0x30, "worker"}));
    EXPECT_EQ(header.timestamp_multiplier, 0u);
    EXPECT_EQ(header.timestamp_divisor, 0u);
    EXPECT_EQ(header.ticks_to_ns(1000), 0u);
}

TEST(KessockHeader, StringsEndAtNulOrAtTheUsedLength) {
    test_header_t h = small_header();
    h.tasks.clear();
    h.mappings.clear();
    h.series.clear();
    h.charts.clear();
    h.strings = "abcdefgh";
    // Name offset 2 starts at 'c' and stops at the used length 6, giving "cdef"; 'g' and 'h' are
    // in the table but not in use. Mappings and series were cleared because their offset 12 would
    // be refused in so short a table.
    h.string_length = 6;
    h.name = 2;
    EXPECT_EQ(decode_written(h).header.name, "cdef");

    h.strings.clear();
    // Offset 0 into a table with used length 0 is accepted and reads as an empty string, although
    // an offset equal to the length is refused for a table in use.
    h.string_length = 0;
    h.string_capacity = 8;
    h.name = 0;
    EXPECT_EQ(decode_written(h).header.name, "");
}

TEST(KessockHeader, TrailingBytesAfterTheParameters) {
    for (const bool is_64bit : {false, true}) {
        test_header_t h = small_header();
        h.is_64bit = is_64bit;
        // Four bytes left over after the parameters are tolerated in both word sizes, whereas a
        // leftover of 8 is refused in MalformedHeadersAreRefused.
        h.trailing = 4;
        EXPECT_NO_THROW((void)decode_written(h)) << is_64bit;
    }
}

// One way to spoil small_header() and the failure it must cause. Exactly one of the two message
// fields is filled, and that choice also states which exception type is expected.
struct bad_case_t {
    const char* name;
    std::function<void(test_header_t&)> change;
    /// The codec message, or empty for an assertion.
    std::string codec_message;
    std::string assertion;
};

TEST(KessockHeader, MalformedHeadersAreRefused) {
    const std::vector<bad_case_t> cases{
        {"store type 6", [](test_header_t& h) { h.data_store_type = 6; }, "Invalid data_store_type_t value", ""},
        {"length over capacity", [](test_header_t& h) { h.string_length = 16; }, "Invalid string table length", ""},
        {"index at the length", [](test_header_t& h) { h.name = 15; }, "Invalid string table index", ""},
        {"index 0 of a used length 0 with tasks",
         [](test_header_t& h) {
             h.string_length = 0;
             // Offset 1 lies past the end of the empty table, while the header's own name at
             // offset 0 would still pass.
             h.tasks[0].name = 1;
         },
         "Invalid string table index", ""},
        {"composition 4", [](test_header_t& h) { h.charts[0].composition = 4; }, "Invalid series composition value",
         ""},
        {"composition 0", [](test_header_t& h) { h.charts[0].composition = 0; }, "Invalid series composition value",
         ""},
        {"rendering 0", [](test_header_t& h) { h.charts[0].rendering = 0; }, "Invalid graph rendering type value", ""},
        {"rendering 4", [](test_header_t& h) { h.charts[0].rendering = 4; }, "Invalid graph rendering type value", ""},
        {"chart index at the count", [](test_header_t& h) { h.series[0].chart = 1; }, "Invalid series chart index",
         ""},
        {"class 4", [](test_header_t& h) { h.series[0].counter_class = 4; }, "Invalid counter class value", ""},
        {"class 0", [](test_header_t& h) { h.series[0].counter_class = 0; }, "Invalid counter class value", ""},
        {"display 6", [](test_header_t& h) { h.series[0].counter_display = 6; }, "Invalid counter display value", ""},
        {"read after write",
         [](test_header_t& h) {
             h.read_offset = 5;
             h.write_offset = 4;
         },
         "Invalid data store params", ""},
        {"buffer length bit 63", [](test_header_t& h) { h.buffer_length = std::uint64_t{1} << 63; },
         "Invalid data store params", ""},
        {"write offset bit 63",
         [](test_header_t& h) {
             h.write_offset = std::uint64_t{1} << 63;
         },
         "Invalid data store params", ""},
        {"header length 15", [](test_header_t& h) { h.header_length = 15; }, "",
         "header_length >= (type_and_version.header_size + 4)"},
        {"header length beyond the file", [](test_header_t& h) { h.header_length = 4000; }, "",
         "size <= buffer.size()"},
        {"8 bytes left", [](test_header_t& h) { h.trailing = 8; }, "",
         "Offset should be same as header length in V1 when aligned to 8 byte boundary, but got 8"},
        {"header cut inside the cores", [](test_header_t& h) { h.header_length = 120; }, "",
         "(offset + 4) <= buffer.size()"},
        {"a count larger than the bytes left",
         [](test_header_t& h) {
             h.core_count = 0x7FFFFFFF;
         },
         "", "(offset + 8) <= buffer.size()"},
        {"capacity beyond the header", [](test_header_t& h) { h.stored_string_capacity = 0x7FFFFFFF; }, "",
         "(offset + len) <= buffer.size()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_header_t h = small_header();
        c.change(h);
        std::vector<std::uint8_t> file = testing::write_kessock(h);
        if (file.size() < 4000) {
            file.resize(file.size() + 64, 0);  // room so that cut headers are not also cut files
        }
        try {
            (void)decode(file);
            // ADD_FAILURE records the error and goes on, so one accepted header does not hide the
            // remaining cases.
            ADD_FAILURE() << "accepted";
        } catch (const codec_exception_t& e) {
            EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_kessock_header);
            // The exception text is the specific message plus a fixed ending, so the table holds
            // the first part alone. The check after it fails when an assertion was expected
            // instead.
            EXPECT_EQ(std::string(e.what()), c.codec_message + ": Invalid kessock header data");
            EXPECT_TRUE(c.assertion.empty()) << e.what();
        } catch (const assertion_failure_t& e) {
            EXPECT_EQ(std::string(e.what()), c.assertion);
            EXPECT_TRUE(c.codec_message.empty()) << e.what();
        }
    }
}

TEST(KessockHeader, EveryTruncationFailsWithAReaderAssertion) {
    const auto file = testing::write_kessock(small_header());
    const auto type = *detect_type_and_version(file);
    // Detection ran on the whole file, so cuts can begin right after the bytes it covered. From
    // there to one byte short of the full length, decoding must stop at an assertion and not
    // return a partial header.
    const std::size_t start = type.magic_offset + type.header_size;
    for (std::size_t size = start; size < file.size(); ++size) {
        const std::vector<std::uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_THROW((void)decode_header_data(type, cut), assertion_failure_t) << size;
    }
}

}  // namespace
}  // namespace corlith::kessock::codec::v1
