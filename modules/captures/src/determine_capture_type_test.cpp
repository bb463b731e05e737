/*
 * Tests the choice of capture kind on real directories, and the header check on byte strings in
 * memory. Small helpers build the marker files, with parameters for the attribute, offset, byte
 * order or version a row is about. Most cases are rows of a table whose name is printed when a
 * check fails. The supported protocol numbers and the printed names of the kinds are pinned down
 * at the end.
 */
#include "captures/determine_capture_type.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/codec_exception.h"
#include "jubrelformat/types/protocol_version.h"

namespace corlith::analysis {
namespace {

namespace fs = std::filesystem;

// Creates the parent directories too, so a caller can write straight into a capture directory it
// has just removed. Binary mode keeps header bytes as they are.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// An empty `type` or `protocol` leaves the attribute out altogether instead of writing it with an
// empty value; the rows for a missing type or protocol rely on that.
std::string captured_xml(const std::string& type, const std::string& protocol) {
    std::string root = R"(<captured version="1")";
    if (!type.empty()) {
        root += " type=\"" + type + "\"";
    }
    if (!protocol.empty()) {
        root += " protocol=\"" + protocol + "\"";
    }
    return "<?xml version=\"1.0\"?>" + root + "><target name=\"x\"/></captured>";
}

/// A bare-metal header: `padding` bytes, the magic in natural (big-endian) or
/// reversed order, and the version in the same byte order.
std::string kessock_header(std::size_t padding, const std::string& magic, bool big_endian, std::uint32_t version,
                           std::size_t trailing = 16) {
    // 0xAA is not a character of either magic, so the padding cannot take part in a match and the
    // magic is first found at offset `padding`.
    std::string bytes(padding, '\xAA');
    std::string m = magic;
    if (!big_endian) {
        // The magic is reversed as a whole, so "KESSOK32" is written as "23KOSSEK".
        m.assign(magic.rbegin(), magic.rend());
    }
    bytes += m;
    for (int i = 0; i < 4; ++i) {
        // Version 2 uses shifts 24, 16, 8, 0 in big-endian order and gives 00 00 00 02; in
        // little-endian order the shifts run 0, 8, 16, 24 and give 02 00 00 00.
        const int shift = big_endian ? 24 - 8 * i : 8 * i;
        bytes.push_back(static_cast<char>((version >> shift) & 0xFF));
    }
    // With the default of 16 trailing bytes the data is long enough for offsets 0 to 7 to be
    // tried. Passing 0 makes the data end with the version, for the rows about length.
    bytes += std::string(trailing, '\0');
    return bytes;
}

class CaptureTypeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Named after the process and the test, so parallel test processes do not share a
        // directory; what an earlier run left under the same name is removed first.
        dir_ = fs::temp_directory_path() / ("capture-type-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(CaptureTypeTest, MarkerTable) {
    struct case_t {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        capture_type_t expected;
    };
    const std::string valid_kessock = kessock_header(0, "KESSOK64", false, 2);
    // The number rows sit on both sides of the limits: 940 and 969 are accepted, 939 and 970 are
    // not. A missing type or protocol, or one that is not supported, refuses the file without
    // raising an error. The later rows put two markers together to fix the order of precedence and
    // to show that a refused captured.xml leaves the decision to the next marker.
    const case_t cases[] = {
        {"no marker", {}, capture_type_t::unknown_capture},
        {"perf 940", {{"captured.xml", captured_xml("perf", "940")}}, capture_type_t::jubrel_capture},
        {"perf 969", {{"captured.xml", captured_xml("perf", "969")}}, capture_type_t::jubrel_capture},
        {"PERF in capitals", {{"captured.xml", captured_xml("PERF", "955")}}, capture_type_t::jubrel_capture},
        {"perf -1000", {{"captured.xml", captured_xml("perf", "-1000")}}, capture_type_t::jubrel_capture},
        {"perf -101000", {{"captured.xml", captured_xml("perf", "-101000")}}, capture_type_t::jubrel_capture},
        {"perf 939", {{"captured.xml", captured_xml("perf", "939")}}, capture_type_t::unknown_capture},
        {"perf 970", {{"captured.xml", captured_xml("perf", "970")}}, capture_type_t::unknown_capture},
        {"perf -999", {{"captured.xml", captured_xml("perf", "-999")}}, capture_type_t::unknown_capture},
        {"perf 1000", {{"captured.xml", captured_xml("perf", "1000")}}, capture_type_t::unknown_capture},
        {"perf without protocol", {{"captured.xml", captured_xml("perf", "")}}, capture_type_t::unknown_capture},
        {"no type", {{"captured.xml", captured_xml("", "950")}}, capture_type_t::unknown_capture},
        {"other type", {{"captured.xml", captured_xml("perfetto", "950")}}, capture_type_t::unknown_capture},
        {"trace file", {{"ybrt-trace.xml", "not even read"}}, capture_type_t::ybrt_capture},
        {"bare metal", {{"kessock.raw", valid_kessock}}, capture_type_t::kessock_capture},
        {"accepted captured.xml wins over ybrt",
         {{"captured.xml", captured_xml("perf", "950")}, {"ybrt-trace.xml", ""}},
         capture_type_t::jubrel_capture},
        {"ybrt wins over kessock", {{"ybrt-trace.xml", ""}, {"kessock.raw", valid_kessock}}, capture_type_t::ybrt_capture},
        {"refused captured.xml falls through to kessock",
         {{"captured.xml", captured_xml("other", "950")}, {"kessock.raw", valid_kessock}},
         capture_type_t::kessock_capture},
        {"refused protocol falls through to ybrt",
         {{"captured.xml", captured_xml("perf", "12")}, {"ybrt-trace.xml", ""}},
         capture_type_t::ybrt_capture},
        {"kessock with version 4", {{"kessock.raw", kessock_header(0, "KESSOK64", false, 4)}},
         capture_type_t::unknown_capture},
        {"empty kessock", {{"kessock.raw", ""}}, capture_type_t::unknown_capture},
    };
    for (const case_t& c : cases) {
        const fs::path capture = dir_ / "capture";
        // Without this, a marker left by the row before could decide the current one. The
        // directory is then created here because the first row writes no file that would create
        // it.
        fs::remove_all(capture);
        fs::create_directories(capture);
        for (const auto& [name, contents] : c.files) {
            write_bytes(capture / name, contents);
        }
        EXPECT_EQ(determine_capture_type(capture), c.expected) << c.name;
    }
}

TEST_F(CaptureTypeTest, MarkersMustBeRegularFilesInADirectory) {
    // A marker that is a directory is not present.
    fs::create_directories(dir_ / "capture" / "ybrt-trace.xml");
    EXPECT_EQ(determine_capture_type(dir_ / "capture"), capture_type_t::unknown_capture);
    // A capture path that is a file gives 0 for every marker.
    write_bytes(dir_ / "file", "x");
    EXPECT_EQ(determine_capture_type(dir_ / "file"), capture_type_t::unknown_capture);
    // For a path that does not exist `status` reports "not found" instead of throwing, so the
    // answer is an unknown capture and not an exception.
    EXPECT_EQ(determine_capture_type(dir_ / "missing"), capture_type_t::unknown_capture);
    // A symbolic link to a regular file counts as the file.
    write_bytes(dir_ / "trace.xml", "");
    fs::create_directories(dir_ / "linked");
    fs::create_symlink(dir_ / "trace.xml", dir_ / "linked" / "ybrt-trace.xml");
    // This holds because the marker is queried with `status`, which looks through the link;
    // `symlink_status` would see a link and not a regular file.
    EXPECT_EQ(determine_capture_type(dir_ / "linked"), capture_type_t::ybrt_capture);
}

// Damaged differs from refused. A captured.xml that reads well but has another type or protocol
// falls through to the next marker, while one that cannot be read as a capture description raises
// an error.
TEST_F(CaptureTypeTest, DamagedCapturedXmlEndsTheCaptureEvenWithOtherMarkers) {
    struct case_t {
        const char* name;
        std::string contents;
        std::string message;
    };
    // The first two files do not parse, so their messages carry the parser's error number. The
    // other three are well-formed XML and fail on the root element or on the version, which must
    // be present and which is refused when it is 2.
    const case_t cases[] = {
        {"unclosed element", "<captured version=\"1\" type=\"perf\"><target>",
         "captured.xml could not be parsed. XMLError=14: Invalid captured.xml contents"},
        {"empty file", "", "captured.xml could not be parsed. XMLError=13: Invalid captured.xml contents"},
        {"wrong root", "<capture version=\"1\" type=\"perf\"/>",
         "the specified path is invalid: Invalid captured.xml contents"},
        {"version 2", "<captured version=\"2\" type=\"perf\" protocol=\"950\"/>",
         "the version is invalid: Invalid captured.xml contents"},
        {"no version", "<captured type=\"perf\" protocol=\"950\"/>",
         "the version is invalid: Invalid captured.xml contents"},
    };
    for (const case_t& c : cases) {
        const fs::path capture = dir_ / "capture";
        fs::remove_all(capture);
        write_bytes(capture / "captured.xml", c.contents);
        // This marker would be accepted by itself. If the error were swallowed, the call would
        // return `ybrt_capture` and reach the failure line below.
        write_bytes(capture / "ybrt-trace.xml", "");
        try {
            (void)determine_capture_type(capture);
            ADD_FAILURE() << "no failure for " << c.name;
        } catch (const codec_exception_t& error) {
            // All rows share one error code, so the full message is compared as well to tell the
            // causes apart.
            EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_captured_xml) << c.name;
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
}

TEST(KessockMagic, OffsetsByteOrdersAndVersions) {
    struct case_t {
        const char* name;
        std::string bytes;
        // When this is false the fields after it are not compared, and the rows fill them with
        // zeros.
        bool found;
        std::size_t offset;
        std::uint32_t version;
        bool is_64_bit;
        bool big_endian;
    };
    // Offset 8 is one past the last offset tried, although the data is long enough. Version
    // 0x01000000 in big-endian order is stored as 01 00 00 00, which would pass as 1 if read the
    // other way round, so its refusal shows that the version follows the byte order of the magic.
    // The row limited by length has its magic at 3 but is cut to 14 bytes, so the search stops at
    // offset 2.
    const case_t cases[] = {
        {"big endian 32 at 0", kessock_header(0, "KESSOK32", true, 1), true, 0, 1, false, true},
        {"little endian 64 at 0", kessock_header(0, "KESSOK64", false, 3), true, 0, 3, true, false},
        {"at offset 7", kessock_header(7, "KESSOK32", false, 2), true, 7, 2, false, false},
        {"at offset 8", kessock_header(8, "KESSOK32", false, 2), false, 0, 0, false, false},
        {"version 4 reversed 64", kessock_header(0, "KESSOK64", false, 4), false, 0, 0, false, false},
        {"version 0", kessock_header(0, "KESSOK64", true, 0), false, 0, 0, false, false},
        {"version read in the capture's order", kessock_header(0, "KESSOK64", true, 0x01000000), false, 0, 0, false,
         false},
        {"exactly 12 bytes", kessock_header(0, "KESSOK32", true, 1, 0), true, 0, 1, false, true},
        {"11 bytes", kessock_header(0, "KESSOK32", true, 1, 0).substr(0, 11), false, 0, 0, false, false},
        {"offset limited by the length", kessock_header(3, "KESSOK32", true, 1, 0).substr(0, 14), false, 0, 0, false,
         false},
        {"other text", std::string(40, 'K'), false, 0, 0, false, false},
    };
    for (const case_t& c : cases) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        // The length comes from the string's size, not from a terminator, because the headers
        // contain zero bytes.
        const std::optional<kessock_magic_t> magic = detect_kessock_magic({data, c.bytes.size()});
        // A mismatch here ends the test at that row; past this line `magic` is present exactly
        // when the row expects it.
        ASSERT_EQ(magic.has_value(), c.found) << c.name;
        if (magic) {
            EXPECT_EQ(magic->offset, c.offset) << c.name;
            EXPECT_EQ(magic->version, c.version) << c.name;
            EXPECT_EQ(magic->is_64_bit, c.is_64_bit) << c.name;
            EXPECT_EQ(magic->big_endian, c.big_endian) << c.name;
        }
    }
}

TEST(PerfProtocol, SupportedNumbers) {
    using jubrelformat::capture::is_supported_protocol_version;
    for (const std::int32_t accepted : {940, 955, 969, -1000, -101000, -2101000}) {
        EXPECT_TRUE(is_supported_protocol_version(accepted)) << accepted;
    }
    // The sign matters: 940 is accepted and -940 is not, while -1000 is accepted and 1000 is not.
    // The last value is the smallest 32-bit integer, whose negation does not fit the type, and it
    // has to be refused like the rest.
    for (const std::int32_t refused : {0, 1, 23, 939, 970, 1000, 99999, 100000, -940, -999, -1001, -100750,
                                       std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_FALSE(is_supported_protocol_version(refused)) << refused;
    }
}

TEST(CaptureType, PrintedNames) {
    std::ostringstream out;
    // The value 9 matches no case of the switch, so it is printed as the type name with the number
    // in brackets.
    out << capture_type_t::unknown_capture << ' ' << capture_type_t::jubrel_capture << ' '
        << capture_type_t::kessock_capture << ' ' << capture_type_t::ybrt_capture << ' '
        << static_cast<capture_type_t>(9);
    EXPECT_EQ(out.str(), "unknown_capture jubrel_capture kessock_capture ybrt_capture capture_type_t(9)");
}

}  // namespace
}  // namespace corlith::analysis
