/*
 * Checks the helpers around image metadata: mapping an opcode file and slicing it, building
 * metadata directories, formatting short names and debug text, and counting instruction slots.
 * Cases that touch the disk work inside a scratch directory of their own. Broken preconditions are
 * checked by capturing the assertion text and matching part of it, so rewording a condition in the
 * code under test breaks the matching case here. An unusable opcode file is expected as a
 * codec_exception_t instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <sstream>

#include "analysis/images/image_metadata_codec.h"
#include "core/codec/codec_exception.h"
#include "image_metadata_test_support.h"

namespace corlith::analysis::images {
namespace {

using test::bytes_t;
using ::testing::HasSubstr;

TEST(opcode_span_at, bounds_cannot_wrap) {
    test::scratch_t scratch;
    const auto path = scratch.path() / "opcodes.bin";
    // Four bytes are a header with no opcodes after it, so offset 4 is both the first offset past
    // the header and the end of the file.
    test::write_bytes(path, {1, 0, 0, 0});
    const mapped_file_t mmap = map_image_metadata_file(path);
    // An empty span at the very end is legal: 4 + 0 <= 4.
    EXPECT_TRUE(opcode_span_at(mmap, 4, 0).empty());
    // 2 + 1 = 3 stays within the file, so only the header check can refuse this one.
    EXPECT_THAT(test::assertion_text([&] { (void)opcode_span_at(mmap, 2, 1); }),
                HasSubstr("file_offset >= file_opcode_reader_writer_header.size()"));
    EXPECT_THAT(test::assertion_text([&] { (void)opcode_span_at(mmap, 4, 1); }),
                HasSubstr("(file_offset + size) <= mmap.size()"));
    // o + n wraps to 1: still refused.
    EXPECT_THAT(test::assertion_text([&] { (void)opcode_span_at(mmap, ~std::uint64_t{0}, 2); }),
                HasSubstr("(file_offset + size) <= mmap.size()"));
    // 2 + (2^64 - 1) also wraps to 1. Offset 2 lies inside the header too, yet the size condition
    // is the one expected, which pins the size check ahead of the header check.
    EXPECT_THAT(test::assertion_text([&] { (void)opcode_span_at(mmap, 2, ~std::uint64_t{0}); }),
                HasSubstr("(file_offset + size) <= mmap.size()"));
}

TEST(map_image_metadata_file, refuses_short_or_wrong_headers_with_the_path) {
    test::scratch_t scratch;
    const auto path = scratch.path() / "opcodes.bin";
    // An empty file, one a byte short of the header, and one that is long enough but starts with 2
    // instead of 1. The sizes 0, 3 and 5 differ, so the trace identifies the input.
    for (const bytes_t& bytes : {bytes_t{}, bytes_t{1, 0, 0}, bytes_t{2, 0, 0, 0, 9}}) {
        SCOPED_TRACE(bytes.size());
        test::write_bytes(path, bytes);
        try {
            (void)map_image_metadata_file(path);
            // FAIL is fatal and returns from the test, so later inputs are not tried once one is
            // wrongly accepted.
            FAIL() << "accepted";
        } catch (const codec_exception_t& e) {
            EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_db_metadata_file);
            EXPECT_THAT(e.what(), HasSubstr(path.string()));
        }
    }
    // With a valid header the same path maps, and the size counts the header: 4 + 1 = 5.
    test::write_bytes(path, {1, 0, 0, 0, 0xAA});
    EXPECT_EQ(map_image_metadata_file(path).size(), 5U);
}

// Nothing here creates /c, so these helpers must work on the path alone.
TEST(image_metadata_paths, directories_of_a_capture) {
    EXPECT_EQ(images_directory_path("/c"), std::filesystem::path("/c/images"));
    EXPECT_EQ(db_directory_path("/c"), std::filesystem::path("/c/db"));
    EXPECT_EQ(image_metadata_root_path("/c"), std::filesystem::path("/c/db/image-metadata"));
}

TEST(image_metadata_paths, metadata_directory_and_its_checks) {
    test::scratch_t scratch;
    const auto capture = scratch.path() / "capture";
    std::filesystem::create_directories(capture / "images" / "lib");
    test::write_text(capture / "images" / "lib" / "libx.so", "x");
    test::write_text(scratch.path() / "outside.so", "x");
    const auto expected_root = capture / "db" / "image-metadata";

    // An image path under the capture's images directory is reduced to its part below that
    // directory, here lib/libx.so.
    EXPECT_EQ(image_metadata_directory(capture, capture / "images" / "lib" / "libx.so", ""),
              expected_root / "lib" / "libx.so");
    // A relative image path is taken as already relative to the images directory. The entry name
    // adds further levels below the image's own directory.
    EXPECT_EQ(image_metadata_directory(capture, "lib/libx.so", "lib/arm64-v8a/liby.so"),
              expected_root / "lib" / "libx.so" / "lib" / "arm64-v8a" / "liby.so");

    struct case_t {
        std::filesystem::path capture;
        std::filesystem::path image;
        std::string entry;
        const char* failure;
    };
    // Each row breaks one rule and names the condition that must report it. The images directory
    // itself leaves no relative path, and outside.so becomes ../../outside.so. Entries must not be
    // absolute, climb with .. or contain a backslash.
    const std::vector<case_t> cases = {
        {"", "lib/libx.so", "", "!capture_root.empty()"},
        {scratch.path() / "missing", "lib/libx.so", "", "boost::filesystem::is_directory(capture_root)"},
        {capture, "", "", "!image_path.empty()"},
        {capture, capture / "images", "", "!rel_image.empty()"},
        {capture, scratch.path() / "outside.so", "", "*rel_image.begin() != \"..\""},
        {capture, "lib/libx.so", "/etc/passwd", "entry_is_plain"},
        {capture, "lib/libx.so", "a/../../b", "entry_is_plain"},
        {capture, "lib/libx.so", "a\\b", "entry_is_plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        EXPECT_THAT(test::assertion_text([&] { (void)image_metadata_directory(c.capture, c.image, c.entry); }),
                    HasSubstr(c.failure));
    }
}

TEST(small_text_buffers, keep_at_most_their_capacity) {
    // 40 characters are cut to 31, and length reports what was kept, not what the full text would
    // have needed.
    const auto forty = format_to_small_buffer("%s", std::string(40, 'a').c_str());
    EXPECT_EQ(forty.length, 31U);
    EXPECT_EQ(forty.view(), std::string(31, 'a'));
    // 30 + 1 = 31 characters fit exactly, so the last one must survive.
    const auto thirty_one = format_to_small_buffer("%s%d", std::string(30, 'b').c_str(), 7);
    EXPECT_EQ(thirty_one.view(), std::string(30, 'b') + "7");
    EXPECT_EQ(format_unknown_symbol_name(0x1234).view(), "Unknown symbol @ 0x00001234");
    // This text has 19 + 16 = 35 characters, more than the 31 kept above, so symbol names need a
    // larger buffer.
    EXPECT_EQ(format_unknown_symbol_name(~std::uint64_t{0}).view(), "Unknown symbol @ 0xffffffffffffffff");
}

TEST(small_text_buffers, unknown_symbol_names_are_printf_hex_of_at_least_eight_digits) {
    // The values straddle the eight-digit width: 0xabcdef is padded to 00abcdef, while 0x100000000
    // has nine digits and must appear in full.
    for (const std::uint64_t address :
         {std::uint64_t{0}, std::uint64_t{0xa}, std::uint64_t{0xabcdef}, std::uint64_t{0x1234567},
          std::uint64_t{0xdeadbeef}, std::uint64_t{0x100000000}, std::uint64_t{0x7f12345678ab},
          std::uint64_t{0x8000000000000000}}) {
        char expected[64];
        // The cast matches %llx, since std::uint64_t may be a different type of the same width.
        std::snprintf(expected, sizeof(expected), "Unknown symbol @ 0x%08llx", static_cast<unsigned long long>(address));
        const auto name = format_unknown_symbol_name(address);
        EXPECT_EQ(name.view(), expected) << address;
        EXPECT_EQ(name.length, std::strlen(expected));
        // The terminator sits right after the counted characters, so text can also be read as a C
        // string.
        EXPECT_EQ(name.text[name.length], '\0');
    }
}

TEST(image_metadata_text, debug_forms) {
    image_symbol_t symbol;
    symbol.file_offset = 0x10;
    symbol.address = 0x400000;
    symbol.size = 8;
    symbol.stack_frame_size = 16;
    symbol.names = {"_Z1fv", "f()"};
    std::ostringstream no_mapping;
    no_mapping << symbol;
    EXPECT_EQ(no_mapping.str(),
              "{ file_offset=0x00000010, address=0x0000000000400000, size=8, stack_frame_size=16, "
              "names={ name=_Z1fv, unmangled_name=f() }, aliases=[], source_line_mapping={} }");
    // A source file uid of 0 prints as <no-source>, while the line number is still shown.
    symbol.source_line_mapping = source_line_t{0, 7};
    symbol.aliases = {{"a", "b"}, {"c", "d"}};
    std::ostringstream with_mapping;
    with_mapping << symbol;
    EXPECT_THAT(with_mapping.str(),
                HasSubstr("aliases=[{ name=a, unmangled_name=b }, { name=c, unmangled_name=d }], "
                          "source_line_mapping={{ source_file_uid=<no-source>, line_no=7 }} }"));

    std::ostringstream uids;
    // 17 has no name of its own and falls back to its number.
    uids << image_instance_uid_t::unknown << ' ' << image_instance_uid_t::kernel << ' '
         << image_instance_uid_t::jitdump << ' ' << static_cast<image_instance_uid_t>(17) << ' ';
    write_optional_uid(uids, 0);
    uids << ' ';
    write_hex64(uids, 0xAB);
    EXPECT_EQ(uids.str(), "unknown kernel jitdump 17 unknown 0x00000000000000ab");
}

TEST(instruction_families, slot_sizes) {
    // The unknown and data families count single bytes, so the slot count equals the size.
    EXPECT_EQ(instruction_slot_count(instruction_family_t::unknown, 7), 7U);
    EXPECT_EQ(instruction_slot_count(instruction_family_t::data, 3), 3U);
    EXPECT_EQ(instruction_slot_count(instruction_family_t::a32, 8), 2U);
    // Slots are four bytes here and a partial one is dropped: 9 / 4 gives 2. For t32 they are two
    // bytes, so 6 gives 3.
    EXPECT_EQ(instruction_slot_count(instruction_family_t::a64, 9), 2U);
    EXPECT_EQ(instruction_slot_count(instruction_family_t::t32, 6), 3U);
    EXPECT_THAT(test::assertion_text(
                    [] { (void)instruction_slot_count(static_cast<instruction_family_t>(5), 4); }),
                HasSubstr("Invalid family"));
}

}  // namespace
}  // namespace corlith::analysis::images
