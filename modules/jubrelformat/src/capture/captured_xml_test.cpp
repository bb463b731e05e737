/*
 * Checks the parser on XML given as strings, and the file reader on small files written to a
 * temporary directory. The string tests go through parse, and those that expect a rejection mostly
 * through failure_of, which turns the exception into its message. Together they fix the defaults,
 * the rules for case and blanks, the handling of repeated elements and the exact error texts.
 */
#include "jubrelformat/capture/captured_xml.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/codec/codec_exception.h"

namespace corlith::jubrelformat::capture {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT_EQ because gtest's ASSERT macros need a function that returns void. Malformed test
// input is therefore reported with its text, and parsing still goes on.
captured_xml_t parse(const std::string& text) {
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    return parse_captured_xml(document);
}

// Returns the exception's message, or "accepted" when nothing was thrown, so a comparison with the
// expected message fails readably. It also expects the code invalid_captured_xml, so it does not
// suit errors raised by the counter reader.
std::string failure_of(const std::string& text) {
    try {
        (void)parse(text);
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_captured_xml) << text;
        return error.what();
    }
    return "accepted";
}

// The document repeats gpus and counters, mixes spe with counter elements and ends with an unknown
// element, so merging, ordering and skipping are covered in one pass.
TEST(CapturedXml, ReadsEveryMember) {
    const captured_xml_t captured = parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<captured version="1" type="Perf" protocol="969" product="970" product_tag=" release " error="lost data"
          created="1700000000123" live_energy_delta="-5" backtrace_processing="NONE" corlith_version="42">
  <gpus><gpu id="0x1004"/><gpu id="7"/></gpus>
  <gpus><gpu id="7"/><gpu/></gpus>
  <target name="phone" os="Android" os_version="14" sample_rate="1000" cores="8" gpu_cores="10"
          supports_live="yes" local_capture=" TRUE " off_cpu_profiling="1"/>
  <counters>
    <spe key="4" id="core-a"/>
    <counter key="1" type="cpu_cycles" title="Cycles" name="Cycles"/>
    <counter key="2" type="cpu_instructions" title="Instructions" name="Instructions" event="0x8"/>
    <spe key="5" id="core-b"/>
  </counters>
  <counters>
    <spe key="9" id="core-a"/>
    <counter key="3" type="mem_used"/>
  </counters>
  <unknown attribute="x"/>
</captured>)");
    EXPECT_EQ(captured.protocol_type, capture_protocol_type_t::perf);
    EXPECT_EQ(captured.protocol, 969);
    EXPECT_EQ(captured.product, 970);
    // The blanks around " release " are trimmed.
    EXPECT_EQ(captured.product_tag, "release");
    EXPECT_EQ(captured.error, "lost data");
    EXPECT_EQ(captured.created, 1700000000123ULL);
    EXPECT_EQ(captured.live_energy_delta, -5);
    EXPECT_EQ(captured.backtrace_processing, backtrace_processing_t::none);
    EXPECT_EQ(captured.corlith_version, 42);
    // The four gpu elements hold 0x1004, 7, 7 again and no id. Hexadecimal is accepted, the
    // duplicate collapses and the missing id becomes 0.
    EXPECT_EQ(captured.gpu_ids, (std::set<std::uint32_t>{0, 7, 0x1004}));
    EXPECT_EQ(captured.target_name, "phone");
    EXPECT_EQ(captured.target_os, "Android");
    EXPECT_EQ(captured.target_os_version, "14");
    EXPECT_EQ(captured.sample_rate, 1000U);
    EXPECT_EQ(captured.cores, 8U);
    EXPECT_EQ(captured.gpu_cores, 10U);
    // The three flags are written as "yes", " TRUE " and "1", so this covers the accepted words,
    // ignored case and surrounding blanks.
    EXPECT_TRUE(captured.supports_live);
    EXPECT_TRUE(captured.local_capture);
    EXPECT_TRUE(captured.off_cpu_profiling);
    // Counters in file order; each "counters" element's counters before its
    // SPE sources, and a later source of one id replaces the key.
    ASSERT_EQ(captured.counters.size(), 3U);
    EXPECT_EQ(captured.counters[0].common.counter_name, "cpu_cycles");
    EXPECT_EQ(captured.counters[0].key, mostek_key_t{1});
    EXPECT_EQ(captured.counters[1].common.event_code, 8U);
    EXPECT_EQ(captured.counters[2].common.counter_name, "mem_used");
    // core-a has key 4 in the first counters element and 9 in the second, and the later one wins.
    EXPECT_EQ(captured.spe_keys, (std::map<std::string, std::uint32_t>{{"core-a", 9}, {"core-b", 5}}));
}

TEST(CapturedXml, DefaultsAndTextRules) {
    const captured_xml_t minimal = parse(R"(<captured version="1"/>)");
    // Ties the parser's fallbacks to the default member values of captured_xml_t; changing one
    // without the other fails here.
    EXPECT_EQ(minimal, captured_xml_t{});
    EXPECT_EQ(minimal.backtrace_processing, backtrace_processing_t::other);  // missing is not "none"
    EXPECT_EQ(minimal.protocol_type, capture_protocol_type_t::not_perf);

    // One row gives extra root attributes and the members expected from them; an attribute the row
    // leaves out must show its default.
    struct case_t {
        const char* attributes;
        capture_protocol_type_t type;
        std::int32_t protocol;
        std::int32_t product;
        const char* tag;
        backtrace_processing_t backtrace;
    };
    using enum capture_protocol_type_t;
    constexpr auto other = backtrace_processing_t::other;
    // The third row has protocol "x", which reads as 0, and the product follows it to 0. The tag
    // rows show that trimming comes before the comparison with "main", that case counts, and that
    // "mainline" is not taken for "main".
    const case_t cases[] = {
        {R"(type="ftrace" protocol="950")", not_perf, 950, 950, "", other},
        {R"(type="PERF" protocol="-101000" product="12")", perf, -101000, 12, "", other},
        {R"(type=" perf" protocol="x")", not_perf, 0, 0, "", other},
        {R"(product_tag=" main ")", not_perf, 0, 0, "", other},
        {R"(product_tag="MAIN")", not_perf, 0, 0, "MAIN", other},
        {R"(product_tag=" mainline	")", not_perf, 0, 0, "mainline", other},
        {R"(backtrace_processing="Perf")", not_perf, 0, 0, "", backtrace_processing_t::perf},
        {R"(backtrace_processing="dwarf")", not_perf, 0, 0, "", other},
    };
    for (const case_t& c : cases) {
        const captured_xml_t captured = parse(std::string("<captured version=\"1\" ") + c.attributes + "/>");
        EXPECT_EQ(captured.protocol_type, c.type) << c.attributes;
        EXPECT_EQ(captured.protocol, c.protocol) << c.attributes;
        EXPECT_EQ(captured.product, c.product) << c.attributes;
        EXPECT_EQ(captured.product_tag, c.tag) << c.attributes;
        EXPECT_EQ(captured.backtrace_processing, c.backtrace) << c.attributes;
    }
}

// The second target leaves out os, cores, gpu_cores and the flags, so those must return to empty,
// 0 and false instead of keeping the first target's values.
TEST(CapturedXml, TheLastTargetReplacesEveryTargetMember) {
    const captured_xml_t captured = parse(R"(<captured version="1">
  <target name="first" os="Linux" cores="4" gpu_cores="2" supports_live="yes" off_cpu_profiling="yes"/>
  <target name="second" sample_rate="50"/>
</captured>)");
    EXPECT_EQ(captured.target_name, "second");
    EXPECT_EQ(captured.target_os, "");
    EXPECT_EQ(captured.sample_rate, 50U);
    EXPECT_EQ(captured.cores, 0U);
    EXPECT_EQ(captured.gpu_cores, 0U);
    EXPECT_FALSE(captured.supports_live);
    EXPECT_FALSE(captured.off_cpu_profiling);
}

TEST(CapturedXml, RejectedDocuments) {
    // The root is named "capture", one letter short, so the lookup of "captured" finds nothing.
    // The code's own text follows the specific problem in the message.
    EXPECT_EQ(failure_of(R"(<capture version="1"/>)"), "the specified path is invalid: Invalid captured.xml contents");
    EXPECT_EQ(failure_of(R"(<captured version="2"/>)"), "the version is invalid: Invalid captured.xml contents");
    // Without the attribute the version reads as 0, hence the same message as for version 2.
    EXPECT_EQ(failure_of(R"(<captured/>)"), "the version is invalid: Invalid captured.xml contents");
    // Bad counter attributes fail in the counter reader, with its code.
    try {
        (void)parse(R"(<captured version="1"><counters><counter energy_type="plasma"/></counters></captured>)");
        ADD_FAILURE() << "bad energy type accepted";
    } catch (const codec_exception_t& error) {
        // Looks only for a fragment, which leaves the rest of the message to the counter reader.
        EXPECT_NE(std::string(error.what()).find("invalid energy_type"), std::string::npos) << error.what();
    }
}

TEST(CapturedXml, ReadsFilesAndReportsLoadErrors) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("captured-xml-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next line reads it.
    std::ofstream(dir / "captured.xml") << R"(<captured version="1" type="perf" protocol="942"/>)";
    EXPECT_EQ(read_captured_xml(dir / "captured.xml").protocol, 942);
    // The element is never closed, so the load itself fails and the version is not looked at.
    std::ofstream(dir / "broken.xml") << "<captured version=\"1\">";
    const auto message_of = [](const fs::path& path) {
        try {
            (void)read_captured_xml(path);
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_captured_xml);
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    // The numbers in the messages are tinyxml2's XMLError values: 4 for the missing file here and
    // 14 for the unclosed element below. A change to that enum's numbering would show up in both.
    EXPECT_EQ(message_of(dir / "missing.xml"),
              "captured.xml could not be parsed. XMLError=4: Invalid captured.xml contents");
    EXPECT_EQ(message_of(dir / "broken.xml"),
              "captured.xml could not be parsed. XMLError=14: Invalid captured.xml contents");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corlith::jubrelformat::capture
