/*
 * Checks that state.xml has the exact expected text, that the reader gets the same values back,
 * and how reader and writer behave when the version, the contents or the directory is wrong. A
 * fixed clock passed to the writer makes the created attribute repeatable, and the real clock has
 * a test of its own.
 */
#include "analysis/db/write/metadata/state_xml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "analysis/db/read/capture_state.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace corlith::analysis::db::write {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the system clock, so the expected text can contain a constant creation time.
std::int64_t fixed_clock() {
    return 1'000'000;
}

TEST(StateXml, WritesCompactDocumentWithFixedClock) {
    const lumetra::testsupport::TempDir dir("state-xml");
    write_state_xml(dir.path(), "", "cap", 5000, time_unit_t::nanoseconds, false, true, fixed_clock);
    // The text pins the attribute order and the version number. The two flags have their default
    // values here and so do not appear, and the reader still has to report them as false and true.
    EXPECT_EQ(read_text(dir / "state.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><state version=\"20260924\" name=\"cap\" edition=\"\" "
              "created=\"1000000\" stop_time=\"5000\" time_unit=\"nanoseconds\"/>");
    const auto state = read_capture_state_xml(dir.path());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->name, "cap");
    EXPECT_EQ(state->edition, "");
    EXPECT_EQ(state->created, 1'000'000);
    EXPECT_EQ(state->stop_time, 5000U);
    EXPECT_FALSE(state->time_unit_cycles);
    EXPECT_FALSE(state->application_mode);
    EXPECT_TRUE(state->backtraces_enabled);
}

TEST(StateXml, RoundTripsModesAndUnits) {
    struct case_t {
        time_unit_t unit;
        bool application_mode;
        bool backtraces;
        // The end of the element after stop_time, where the optional flags stand before the time
        // unit.
        const char* expected_tail;
    };
    const case_t cases[] = {
        {time_unit_t::cycles, false, true, " time_unit=\"cycles\"/>"},
        {time_unit_t::nanoseconds, true, true, " application_mode=\"true\" time_unit=\"nanoseconds\"/>"},
        {time_unit_t::nanoseconds, false, false, " backtraces_enabled=\"false\" time_unit=\"nanoseconds\"/>"},
        {time_unit_t::cycles, true, false,
         " application_mode=\"true\" backtraces_enabled=\"false\" time_unit=\"cycles\"/>"},
    };
    for (const case_t& c : cases) {
        const lumetra::testsupport::TempDir dir("state-xml");
        // The edition contains characters that XML must escape, so reading it back unchanged shows
        // that writer and reader agree on the escaping.
        write_state_xml(dir.path(), "ed <&>\"", "name", 7, c.unit, c.application_mode, c.backtraces, fixed_clock);
        const std::string text = read_text(dir / "state.xml");
        // Matching from stop_time to the end of the text also proves that a flag at its default
        // value is absent.
        EXPECT_TRUE(text.ends_with(std::string("stop_time=\"7\"") + c.expected_tail)) << text;
        const auto state = read_capture_state_xml(dir.path());
        ASSERT_TRUE(state.has_value()) << text;
        EXPECT_EQ(state->edition, "ed <&>\"");
        EXPECT_EQ(state->time_unit_cycles, c.unit == time_unit_t::cycles);
        EXPECT_EQ(state->application_mode, c.application_mode);
        EXPECT_EQ(state->backtraces_enabled, c.backtraces);
    }
}

TEST(StateXml, ReaderRejectsOtherVersionAndMisspelledUnit) {
    const lumetra::testsupport::TempDir dir("state-xml");
    // The unit is compared with regard to case: "Cycles" is not an error, but it reads as not
    // being cycles.
    dir.Write("state.xml", "<?xml version=\"1.0\"?><state version=\"20260924\" time_unit=\"Cycles\"/>");
    const auto state = read_capture_state_xml(dir.path());
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->time_unit_cycles);
    // A version that differs by one gives no state at all, although the rest of the element is
    // well formed.
    dir.Write("state.xml", "<?xml version=\"1.0\"?><state version=\"20260923\" time_unit=\"cycles\"/>");
    EXPECT_FALSE(read_capture_state_xml(dir.path()).has_value());
}

TEST(StateXml, WrittenStateIsReadOrIsAnInternalError) {
    const lumetra::testsupport::TempDir dir("state-xml");
    write_state_xml(dir.path(), "", "written", 3, time_unit_t::cycles, false, true, fixed_clock);
    // This variant is for a file the program has just written. It returns the state directly and
    // treats one that cannot be read as an assertion failure, not as an empty result.
    const capture_state_t state = read_written_capture_state(dir.path());
    EXPECT_EQ(state.name, "written");
    EXPECT_EQ(state.stop_time, 3U);
    EXPECT_TRUE(state.time_unit_cycles);
    dir.Write("state.xml", "<?xml version=\"1.0\"?><state version=\"20260923\"/>");
    try {
        (void)read_written_capture_state(dir.path());
        // FAIL returns from the test, so reaching it cannot be mistaken for the expected
        // exception.
        FAIL() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "Capture metadata is unexpectedly invalid");
    }
}

TEST(StateXml, MissingDirectoryFailsWithTheFileNameAndErrorNumber) {
    const lumetra::testsupport::TempDir dir("state-xml");
    try {
        write_state_xml(std::filesystem::path(dir.path()) / "missing", "", "cap", 0, time_unit_t::nanoseconds, false,
                        true, fixed_clock);
        FAIL() << "no failure";
    } catch (const codec_exception_t& error) {
        EXPECT_NE(std::string(error.what()).find("state.xml could not be written due to 4"), std::string::npos)
            << error.what();
    }
    // The failed write must not have created the directory on its way.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()) / "missing"));
}

TEST(StateXml, SystemClockGivesMicrosecondsSinceEpoch) {
    const std::int64_t now = system_clock_microseconds();
    // 2020-01-01 in microseconds; any sane clock is later than that.
    EXPECT_GT(now, 1'577'836'800'000'000LL);
    // The two bounds also catch a wrong unit: milliseconds would fall below the lower one and
    // nanoseconds above the upper one.
    EXPECT_LT(now, 4'102'444'800'000'000LL);
}

}  // namespace
}  // namespace corlith::analysis::db::write
