#include "core/codec/codec_exception.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corlith {
namespace {

TEST(codec_category, maps_every_code_to_its_message) {
    const std::vector<std::pair<int, std::string>> table = {
        {0, "Could not write metadata file to db"},
        {1, "Incomplete SPE record was received"},
        {2, "Input too short"},
        {3, "An invalid value was received for an activity counter"},
        {4, "Invalid Neridex timeline data was received"},
        {5, "Invalid canary string received in summary message"},
        {6, "Invalid captured.xml contents"},
        {7, "Invalid counter xml element"},
        {8, "Invalid counters.xml contents"},
        {9, "Invalid db metadata file"},
        {10, "Invalid events.xml contents"},
        {11, "Invalid executable path"},
        {12, "Invalid capture frame id received"},
        {13, "Invalid regex was specified for ftrace counter"},
        {14, "Invalid data was received for Vantor VIPRA protocol"},
        {15, "Invalid byte sequence in packed-int field"},
        {16, "Invalid perf_event_attr"},
        {17, "Invalid count received for perf legacy keys record"},
        {18, "Missing perf_event_attr for perf legacy keys record"},
        {19, "An invalid Perfetto Trace message was received"},
        {20, "Invalid read_format value, unable to decode read format record"},
        {21, "Invalid record tag in tagged union field"},
        {22, "Invalid session.xml contents"},
        {23, "Invalid SPE byte sequence was received"},
        {24, "Invalid SPE target description xml"},
        {25, "Invalid tracepoint format"},
        {26, "Invalid version number"},
        {27, "No summary information frame was received"},
        {28, "No tracepoint header_event / header_page received"},
        {29, "Invalid perf data record - no attrib found for id"},
        {30, "Invalid perf data record - no record id found"},
        {31, "Reserved SPE value was receeived"},
        {32, "Invalid kessock header data"},
        {33, "Invalid GPU Timeline Layer message"},
        {34, "Unknown condition code"},
        {-1, "Unknown condition code"},
        {1000, "Unknown condition code"},
        {INT_MIN, "Unknown condition code"},
        {INT_MAX, "Unknown condition code"},
    };
    for (const auto& [code, message] : table) {
        SCOPED_TRACE(code);
        EXPECT_EQ(codec_category().message(code), message);
        const codec_exception_t error(static_cast<codec_error_code_t>(code));
        EXPECT_EQ(std::string(error.what()), message);
        EXPECT_EQ(error.code().value(), code);
    }
}

TEST(codec_category, is_one_named_instance) {
    EXPECT_STREQ(codec_category().name(), "jubrelformat::codec_error");
    EXPECT_EQ(&codec_category(), &codec_category());
    const codec_exception_t error(codec_error_code_t::invalid_version_number, "stream");
    EXPECT_STREQ(error.code().category().name(), "jubrelformat::codec_error");
    EXPECT_EQ(&error.code().category(), &codec_category());
}

TEST(codec_exception, joins_context_and_message) {
    struct row_t {
        codec_error_code_t code;
        std::string context;
        std::string expected;
    };
    const std::vector<row_t> rows = {
        {codec_error_code_t::input_too_short, "x", "x: Input too short"},
        {codec_error_code_t::input_too_short, "", "Input too short"},
        {codec_error_code_t::invalid_captured_xml, "captured.xml could not be parsed. XMLError=3",
         "captured.xml could not be parsed. XMLError=3: Invalid captured.xml contents"},
        {static_cast<codec_error_code_t>(34), "ctx", "ctx: Unknown condition code"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        const codec_exception_t from_string(row.code, row.context);
        const codec_exception_t from_text(row.code, row.context.c_str());
        EXPECT_EQ(std::string(from_string.what()), row.expected);
        EXPECT_EQ(std::string(from_text.what()), row.expected);
        EXPECT_EQ(from_string.code(), make_error_code(row.code));
        EXPECT_EQ(from_string.codec_code(), row.code);
    }
    const codec_exception_t null_context(codec_error_code_t::input_too_short, static_cast<const char*>(nullptr));
    EXPECT_STREQ(null_context.what(), "Input too short");
}

TEST(codec_exception, codes_compare_as_error_codes) {
    const codec_exception_t a(codec_error_code_t::invalid_db_metadata_file, "a");
    const codec_exception_t b(codec_error_code_t::invalid_db_metadata_file);
    const codec_exception_t c(codec_error_code_t::input_too_short);
    EXPECT_EQ(a.code(), b.code());
    EXPECT_NE(a.code(), c.code());
    EXPECT_EQ(a.code(), codec_error_code_t::invalid_db_metadata_file);
    EXPECT_EQ(a.code().default_error_condition(), make_error_condition(codec_error_code_t::invalid_db_metadata_file));
    EXPECT_TRUE(codec_category().equivalent(9, make_error_condition(codec_error_code_t::invalid_db_metadata_file)));
    EXPECT_FALSE(codec_category().equivalent(9, make_error_condition(codec_error_code_t::input_too_short)));
    EXPECT_FALSE(codec_category().equivalent(std::error_code(9, std::generic_category()), 9));
    // A code of another category with the same number is a different code.
    EXPECT_NE(a.code(), std::error_code(9, std::generic_category()));
}

TEST(codec_exception, is_caught_as_a_system_error_and_copies_its_text) {
    try {
        throw codec_exception_t(codec_error_code_t::invalid_packed_int, "perf-record-parser");
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "perf-record-parser: Invalid byte sequence in packed-int field");
        const auto* system = dynamic_cast<const std::system_error*>(&error);
        ASSERT_NE(system, nullptr);
        EXPECT_EQ(system->code().value(), 15);
    }
    codec_exception_t original(codec_error_code_t::input_too_short, "one");
    const codec_exception_t copy = original;
    original = codec_exception_t(codec_error_code_t::invalid_version_number);
    EXPECT_STREQ(copy.what(), "one: Input too short");
    EXPECT_STREQ(original.what(), "Invalid version number");
    EXPECT_EQ(original.code().value(), 26);
}

}  // namespace
}  // namespace corlith
