/*
 * Probes an ELF file prepared with the LLVM tools, a text file and a missing path, and checks the
 * identity read, the warning logged and which failure reaches the caller.
 */
#include "analysis/locator/image_locator_helper.h"

#include <gtest/gtest.h>

#include "core/logging/recording_log_sink.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"

namespace corlith::analysis::images {
namespace {

using elfdwarf::testing::fixtures_t;
using elfdwarf::testing::run_command;
using elfdwarf::testing::write_text;

TEST(image_locator_helper_test, probe_reads_link_and_build_id) {
    auto& fixtures = fixtures_t::get();
    const auto image = fixtures.shared_object("x64", "x86_64-linux-gnu");
    const auto linked = fixtures.path("probe-linked.so");
    const auto debug = fixtures.path("probe.debug");
    // objcopy reads this file to store its checksum beside the link, so it has to exist first; its
    // contents need not be ELF.
    write_text(debug, "debug");
    // Run from the fixture folder, so that the bare name probe.debug is found there.
    run_command("cd " + fixtures.dir().string() + " && llvm-objcopy-22 --add-gnu-debuglink=probe.debug " +
                image.string() + " " + linked.string());
    const auto identity = probe_image_file(linked);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->debug_link, "probe.debug");
    // The notes are those of the image before the link was added, which leaves the build id as it
    // was.
    const std::string notes = run_command("llvm-readelf-22 -n " + image.string());
    EXPECT_NE(notes.find("Build ID: " + identity->build_id.to_hex_string()), std::string::npos);
    EXPECT_EQ(identity->build_id.size(), 20U);
}

TEST(image_locator_helper_test, non_elf_is_a_warning_and_missing_file_an_error) {
    auto& fixtures = fixtures_t::get();
    const auto text = fixtures.path("probe-text.so");
    write_text(text, "not an image\n");
    logging::recording_log_sink_t sink;
    {
        // The guard ends with this block, before the recorded texts are read.
        const logging::scoped_log_sink_t guard(&sink);
        EXPECT_FALSE(probe_image_file(text).has_value());
    }
    const auto warnings = sink.texts(logging::log_level_t::warn);
    ASSERT_EQ(warnings.size(), 1U);
    // Finding the text at position 0 makes this a prefix test: the reason after the second path is
    // left open.
    EXPECT_EQ(warnings[0].rfind("Failed to process \"" + text.string() + "\" due to ELF/DWARF exception: " +
                                    text.string() + ": ",
                                0),
              0U)
        << warnings[0];
    // The probe turns ELF/DWARF exceptions into no value, so what escapes here is of another type.
    EXPECT_ANY_THROW((void)probe_image_file(fixtures.path("missing.so")));
}

}  // namespace
}  // namespace corlith::analysis::images
