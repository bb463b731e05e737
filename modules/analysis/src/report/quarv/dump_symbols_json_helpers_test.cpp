/*
 * Tests the JSON helpers both as exact bytes and through a real JSON parser, so a change in layout
 * and a change in validity are each noticed. The source line tests build a small function record
 * map in memory, call source_line_info_json on one of its symbols, and compare the text and the
 * trace messages. A recording log sink, installed for each of those tests, is what makes the
 * reason behind a null visible.
 */
#include "analysis/report/quarv/dump_symbols_json_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"

namespace corlith::analysis::report {
namespace {

using images::function_record_map_t;
using images::function_record_t;
using images::function_region_t;
using profile::global_symbol_uid_t;

// Adds the quotes that json_escape_string leaves out, so that the result is a complete JSON
// document for the parser.
std::string json_string(std::string_view text) { return "\"" + json_escape_string(text) + "\""; }

/// A valid UTF-8 text survives escaping and parsing unchanged.
void expect_round_trip(std::string_view text) {
    // The last argument turns exceptions off, so bad input gives a discarded value that the next
    // line can report together with the text.
    const auto parsed = nlohmann::json::parse(json_string(text), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << json_string(text);
    EXPECT_EQ(parsed.get<std::string>(), text);
}

TEST(json_escape_string, the_listed_cases) {
    // The rejected inputs include a surrogate (ED A0 80), a value above U+10FFFF (F4 90 80 80),
    // overlong forms (C0 AF and E0 9F 80) and sequences cut short. The output has one question
    // mark for each rejected byte, not one for each sequence, hence three for the surrogate.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\"b\\c\td\x01", "a\\\"b\\\\c\\td\\u0001"},
        {"\b\f\n\r\x1f\x7f", "\\b\\f\\n\\r\\u001f\x7f"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE9", "?"},
        {"\xED\xA0\x80", "???"},
        {"\xE2\x94\x9C", "\xE2\x94\x9C"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", "????"},
        {"\xE0\x9F\x80", "???"},
        {"\xC3", "?"},
        {"\xC0\xAF", "??"},
        {"\xE2\x94", "??"},
        {"\xE2\x28\xA1", "?(?"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_escape_string(c.in), c.out) << c.in;
        EXPECT_FALSE(nlohmann::json::parse(json_string(c.in), nullptr, false).is_discarded()) << c.in;
    }
    expect_round_trip("a\"b\\c\td\x01");
    expect_round_trip("caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x94\x94");
}

TEST(json_escape_string, every_single_byte_gives_a_json_string) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b) {
        const std::string text(1, static_cast<char>(b));
        const auto parsed = nlohmann::json::parse(json_string(text), nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << b;
        if (b < 0x80) {
            // An ASCII byte must come back as itself after parsing, including the zero byte. A
            // byte from 0x80 up is never a whole UTF-8 sequence alone, so it must become a
            // question mark.
            EXPECT_EQ(parsed.get<std::string>(), text) << b;
        } else {
            EXPECT_EQ(parsed.get<std::string>(), "?") << b;
        }
    }
}

// The first file and line pair is the location outside the inlined code, the second is the
// inline_location that the inline lookup reads. The span covers [pos, pos + size).
images::source_line_span_t line_span(std::uint64_t file, std::uint32_t line, std::uint64_t inline_file,
                                     std::uint32_t inline_line, std::uint64_t pos, std::uint64_t size) {
    return images::source_line_span_t{{file, line}, {inline_file, inline_line}, pos, size};
}

// Owns the map, so the symbol pointers that the tests take from it are good only while the fixture
// lives.
struct map_fixture_t {
    std::unique_ptr<function_record_map_t> map;

    explicit map_fixture_t(std::vector<function_record_t> symbols, std::vector<function_region_t> regions) {
        // File 0 has an entry on purpose to be found: a lookup alone would accept it, so the tests
        // also cover the separate test for id 0. Id 6 has no entry and serves as the unknown file.
        images::source_files_t sources = {{0, {"/image-itself", 0}},
                                          {4, {"src/a \"q\"\\b\tc\x01.c", 0}},
                                          {5, {"src/caf\xC3\xA9.h", 0}}};
        map = std::make_unique<function_record_map_t>(static_cast<images::image_instance_uid_t>(77),
                                                      images::image_description_t{"/m", "img", ""},
                                                      images::image_metadata_header_t{}, std::move(symbols),
                                                      std::move(regions), images::inlined_subroutines_t{},
                                                      std::move(sources), 0, 0, 0, 0);
    }
};

// Addresses are spaced by uid, so the symbols do not overlap for the small uids used here: uid 1
// covers [0x1000, 0x1010) and uid 2 starts at 0x2000.
function_record_t symbol(std::uint64_t uid, std::optional<images::source_line_t> mapping, std::uint32_t first,
                         std::uint32_t last, std::uint64_t first_region, std::uint64_t region_count) {
    function_record_t r;
    r.uid = static_cast<images::symbol_uid_t>(uid);
    r.address = 0x1000 * uid;
    r.size = 0x10;
    r.source_line_mapping = mapping;
    r.min_line_no = first;
    r.max_line_no = last;
    r.first_region = first_region;
    r.region_count = region_count;
    return r;
}

// Records log output during a test. The level is lowered to trace by a member, so it already holds
// when SetUp installs the sink.
class source_line_info_test : public ::testing::Test {
protected:
    void SetUp() override {
        previous_sink_ = logging::set_log_sink(&sink_);
    }
    // Puts the earlier sink back while sink_ still exists, since gtest calls TearDown before it
    // destroys the fixture; otherwise the logger would be left with a pointer to a dead object.
    void TearDown() override { logging::set_log_sink(previous_sink_); }

    std::vector<std::string> traces() const { return sink_.texts(logging::log_level_t::trace); }

    logging::recording_log_sink_t sink_;
    logging::log_sink_t* previous_sink_ = nullptr;
    logging::scoped_minimum_level_t level_{logging::log_level_t::trace};
};

TEST_F(source_line_info_test, ordinary_symbol_object_bytes) {
    map_fixture_t f({symbol(1, images::source_line_t{4, 10}, 10, 14, 0, 0)}, {});
    const std::string json =
        source_line_info_json(global_symbol_uid_t{9}, &f.map->symbols()[0], f.map.get(), 0);
    // Compares the whole text, because the spaces and line breaks are part of what the helper
    // promises. The parse that follows shows that the escaped path turns back into the original
    // one.
    EXPECT_EQ(json,
              "{\n"
              "      \"source_file_id\": 4,\n"
              "      \"source_file_path\": \"src/a \\\"q\\\"\\\\b\\tc\\u0001.c\",\n"
              "      \"first_source_line\": 10,\n"
              "      \"last_source_line\": 14\n"
              "    }");
    const auto parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed["source_file_path"].get<std::string>(), "src/a \"q\"\\b\tc\x01.c");
    EXPECT_TRUE(traces().empty());
    EXPECT_EQ(image_id_text(f.map.get()), "77");
    EXPECT_EQ(image_id_text(nullptr), "0");
}

TEST_F(source_line_info_test, each_null_case_says_why) {
    std::vector<function_region_t> regions(1);
    regions[0].inline_spans = {{3, 0, 8}};
    // The line span overlaps inline 3 completely, but its inline side names file 0. The lookup
    // therefore finds nothing usable, which is what the inline case in the table needs.
    regions[0].source_line_spans = {line_span(4, 20, 0, 0, 0, 8)};
    map_fixture_t f({symbol(1, std::nullopt, 0, 0, 0, 1), symbol(2, images::source_line_t{0, 3}, 0, 0, 0, 0),
                     symbol(3, images::source_line_t{6, 3}, 3, 3, 0, 0)},
                    std::move(regions));
    const function_record_t* no_mapping = &f.map->symbols()[0];
    const function_record_t* no_file = &f.map->symbols()[1];
    const function_record_t* unknown_file = &f.map->symbols()[2];

    // Each row passes the checks before its own and fails at that one, so the expected trace names
    // exactly one reason. The second row also covers the unknown uid, which is written as a word
    // instead of a number.
    const struct {
        global_symbol_uid_t uid;
        const function_record_t* entry;
        const function_record_map_t* map;
        std::uint64_t inline_id;
        std::string trace;
    } cases[] = {
        {global_symbol_uid_t{5}, nullptr, f.map.get(), 0, "symbol_id 5 : symbol_entry is nullptr"},
        {global_symbol_uid_t::unknown, no_mapping, nullptr, 0,
         "symbol_id unknown : frm_ptr (function record map) is nullptr"},
        {global_symbol_uid_t{6}, no_mapping, f.map.get(), 3, "symbol_id 6 : no inline source mapping found"},
        {global_symbol_uid_t{7}, no_mapping, f.map.get(), 0, "symbol_id 7 : source_line_mapping empty"},
        {global_symbol_uid_t{8}, no_file, f.map.get(), 0, "symbol_id 8 : source_file_id shows no source file"},
        {global_symbol_uid_t{9}, unknown_file, f.map.get(), 0,
         "symbol_id 9 : source_file_id not found in source_files map"},
    };
    for (const auto& c : cases) {
        // Without this the messages of earlier rows would remain and the comparison with a single
        // trace would fail.
        sink_.clear();
        EXPECT_EQ(source_line_info_json(c.uid, c.entry, c.map, c.inline_id), "null");
        EXPECT_EQ(traces(), std::vector<std::string>{c.trace});
    }
}

TEST_F(source_line_info_test, null_cases_are_silent_without_verbose_logging) {
    // Raises the level for this test alone, over the trace level set by the fixture. The result
    // must still be null; only the message goes away.
    const logging::scoped_minimum_level_t warn{logging::log_level_t::warn};
    EXPECT_EQ(source_line_info_json(global_symbol_uid_t{5}, nullptr, nullptr, 0), "null");
    EXPECT_TRUE(traces().empty());
}

TEST_F(source_line_info_test, inlined_symbol_takes_the_first_file_met_and_widens_its_lines) {
    // Region 0: inline 3 covers [0, 8) and [20, 24); region 1: [0, 16).
    std::vector<function_region_t> regions(2);
    regions[0].inline_spans = {{3, 0, 8}, {9, 8, 12}, {3, 20, 4}};
    regions[0].source_line_spans = {
        line_span(4, 100, 0, 0, 0, 2),    // overlaps, but no inline-side line
        line_span(4, 100, 5, 30, 2, 4),   // file 5 line 30: the first that counts
        line_span(4, 101, 4, 12, 6, 4),   // overlaps [0,8): file 4 is ignored
        line_span(4, 102, 5, 99, 10, 10), // only inline 9: not looked at
        line_span(4, 103, 5, 25, 22, 2),  // overlaps [20,24): widens to 25
    };
    regions[1].inline_spans = {{3, 0, 16}};
    regions[1].source_line_spans = {line_span(4, 104, 5, 41, 15, 1),  // widens to 41
                                    line_span(4, 105, 5, 7, 16, 4)};   // starts at the end: no overlap
    map_fixture_t f({symbol(1, images::source_line_t{4, 100}, 100, 105, 0, 2)}, std::move(regions));
    const std::string json = source_line_info_json(global_symbol_uid_t{11}, &f.map->symbols()[0], f.map.get(), 3);
    EXPECT_EQ(json,
              "{\n"
              "      \"source_file_id\": 5,\n"
              "      \"source_file_path\": \"src/caf\xC3\xA9.h\",\n"
              "      \"first_source_line\": 25,\n"
              "      \"last_source_line\": 41\n"
              "    }");
    EXPECT_FALSE(nlohmann::json::parse(json, nullptr, false).is_discarded());
    EXPECT_TRUE(traces().empty());
}

TEST_F(source_line_info_test, inlined_symbol_over_file_zero_only_is_null) {
    std::vector<function_region_t> regions(1);
    regions[0].inline_spans = {{3, 0, 8}};
    regions[0].source_line_spans = {line_span(4, 1, 0, 12, 0, 8)};
    map_fixture_t f({symbol(1, images::source_line_t{4, 1}, 1, 1, 0, 1)}, std::move(regions));
    EXPECT_EQ(source_line_info_json(global_symbol_uid_t{2}, &f.map->symbols()[0], f.map.get(), 3), "null");
    EXPECT_EQ(traces(), std::vector<std::string>{"symbol_id 2 : no inline source mapping found"});
}

}  // namespace
}  // namespace corlith::analysis::report
