#include "jubrelformat/xml/session_xml.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>

#include "core/codec/codec_exception.h"

namespace corlith::xml {
namespace {

session_xml_t parse(const std::string& text) {
    tinyxml2::XMLDocument document;
    EXPECT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    return parse_session_xml(document);
}

TEST(SessionXml, MinimalVersionsGiveTheDefaults) {
    for (const char* version : {"1", "2"}) {
        EXPECT_EQ(parse(std::string("<session version=\"") + version + "\"/>"), session_xml_t{}) << version;
    }
    const session_xml_t defaults;
    EXPECT_EQ(defaults.sample_rate, session_sample_rate_t::normal);
    EXPECT_TRUE(defaults.call_stack_unwinding);
    EXPECT_TRUE(defaults.parse_debug_info);
    EXPECT_FALSE(defaults.do_not_keep);
}

TEST(SessionXml, ReadsEveryMember) {
    const session_xml_t session = parse(
        R"(<?xml version="1.0" encoding="UTF-8"?>
<session version="2" adb_path="/usr/bin/adb" capture_command="./run --fast" capture_user="shell"
  capture_working_dir="/data" target="phone" live_rate="250" buffer_mode="LARGE" resolution_mode="UltraHigh"
  sample_rate="low" keep=" no " call_stack_unwinding="off" exclude_kernel_events="YES" generate_spe_log="1"
  parse_debug_info="false" stop_mostek="on" use_efficient_ftrace="true">
  <image path="/bin/ls"/>
  <image path="/lib/libc.so" enabled="off"/>
  <image path="" enabled="yes"/>
  <image path="/bin/cat" enabled="bogus"/>
  <jitdump path="/tmp/jit-1.dump"/>
  <jitdump path="/tmp/jit-2.dump" use="0"/>
  <jitdump path="/tmp/jit-3.dump" use="TRUE"/>
</session>)");
    EXPECT_EQ(session.adb_path, "/usr/bin/adb");
    EXPECT_EQ(session.capture_command, "./run --fast");
    EXPECT_EQ(session.capture_user, "shell");
    EXPECT_EQ(session.capture_working_dir, "/data");
    EXPECT_EQ(session.target, "phone");
    EXPECT_EQ(session.image_paths, (std::set<std::string>{"/bin/cat", "/bin/ls"}));
    EXPECT_EQ(session.jitdump_paths, (std::set<std::string>{"/tmp/jit-1.dump", "/tmp/jit-3.dump"}));
    EXPECT_EQ(session.live_rate, 250U);
    EXPECT_EQ(session.buffer_mode, session_buffer_mode_t::large);
    EXPECT_EQ(session.resolution, session_resolution_mode_t::ultrahigh);
    EXPECT_EQ(session.sample_rate, session_sample_rate_t::low);
    EXPECT_TRUE(session.do_not_keep);
    EXPECT_FALSE(session.call_stack_unwinding);
    EXPECT_TRUE(session.exclude_kernel_events);
    EXPECT_TRUE(session.generate_spe_log);
    EXPECT_FALSE(session.parse_debug_info);
    EXPECT_TRUE(session.stop_mostek);
    EXPECT_TRUE(session.use_efficient_ftrace);
}

TEST(SessionXml, ResolutionByVersion) {
    EXPECT_EQ(parse(R"(<session version="1" high_resolution="true"/>)").resolution, session_resolution_mode_t::high);
    EXPECT_EQ(parse(R"(<session version="1" high_resolution="no"/>)").resolution, session_resolution_mode_t::normal);
    EXPECT_EQ(parse(R"(<session version="2" resolution_mode="summary"/>)").resolution,
              session_resolution_mode_t::summary);
    EXPECT_EQ(parse(R"(<session version="2" resolution_mode=""/>)").resolution, session_resolution_mode_t::normal);
    EXPECT_EQ(parse(R"(<session version="2" buffer_mode="" sample_rate=""/>)"), session_xml_t{});
    // Unsigned attributes may be hexadecimal.
    EXPECT_EQ(parse(R"(<session version="0x2" live_rate="0x10"/>)").live_rate, 16U);
}

TEST(SessionXml, RejectedDocuments) {
    struct case_t {
        const char* text;
        const char* message;
    };
    const case_t cases[] = {
        {R"(<sessions version="1"/>)", "the specified path is invalid"},
        {R"(<session/>)", "the version is invalid"},
        {R"(<session version="3"/>)", "the version is invalid"},
        {R"(<session version="2" high_resolution="true"/>)", "invalid high_resolution attribute"},
        {R"(<session version="2" high_resolution=""/>)", "invalid high_resolution attribute"},
        {R"(<session version="1" resolution_mode="normal"/>)", "invalid resolution_mode attribute"},
        {R"(<session version="1" buffer_mode="huge"/>)", "invalid buffer_mode"},
        {R"(<session version="2" resolution_mode="low"/>)", "invalid resolution_mode"},
        {R"(<session version="2" sample_rate="medium"/>)", "invalid sample_rate"},
        // The order of the checks: the buffer mode is read before the rate.
        {R"(<session version="2" sample_rate="x" buffer_mode="y"/>)", "invalid buffer_mode"},
    };
    for (const case_t& c : cases) {
        try {
            (void)parse(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_session_xml) << c.text;
            EXPECT_EQ(std::string(error.what()), std::string(c.message) + ": Invalid session.xml contents") << c.text;
        }
    }
}

}  // namespace
}  // namespace corlith::xml
