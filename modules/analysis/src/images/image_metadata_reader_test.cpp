/*
 * Checks that functions.bin, opcodes.bin and their side files decode into the expected function
 * record map, and that malformed bytes fail with the expected condition. The first group of tests
 * packs records by hand and goes through the file reader. The second decodes files whole and in
 * parts, many of them made by the real writer, and compares the maps as text or with figures
 * computed separately. Both groups use a scratch directory that the fixture fills with side files
 * before the test body runs. The last tests cover the symbol index file and lookups among loaded
 * maps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/image_metadata_reader.h"
#include "core/codec/codec_exception.h"
#include "core/codec/pack_int.h"
#include "image_metadata_test_support.h"

namespace corlith::analysis::images {
namespace {

using test::bytes_t;
using ::testing::HasSubstr;

// Googletest builds a new fixture object for each test, so the cancel flag starts false, the
// warnings start empty and no file is carried over from one test to the next.
class image_metadata_reader : public ::testing::Test {
protected:
    // Side files are written first so that a test only has to supply functions.bin and
    // opcodes.bin. A test that needs other side files overwrites or removes them before it calls
    // `read`.
    image_metadata_reader() { test::write_side_files(dir()); }

    const std::filesystem::path& dir() const { return scratch.path(); }

    // Goes the full way from the directory to the map, side files included, under image uid 5. The
    // description is moved into the reader, so each call makes its own. A null result means the
    // reading was cancelled; bad input shows up as an exception.
    std::unique_ptr<function_record_map_t> read() {
        image_description_t description{dir(), "a.out", ""};
        return read_image_metadata(static_cast<image_instance_uid_t>(5), std::move(description), cancel, warnings);
    }

    // functions.bin: version, example header, then `records`.
    void write_functions(const bytes_t& records) {
        // The first 21 bytes of the example file are its version byte and header; cutting there
        // drops the example's own records. Records therefore start at offset 21, which the tests
        // that compute part starts by hand rely on.
        bytes_t all = test::example_functions_bin();
        all.resize(21);
        all.insert(all.end(), records.begin(), records.end());
        test::write_bytes(dir() / "functions.bin", all);
    }

    // Makes an opcodes.bin with `code_bytes` zero bytes of code after a four-byte header. The
    // first code byte is thus at file offset 4, the smallest code offset a symbol record may name,
    // and the file is `4 + code_bytes` long.
    void write_opcodes(std::size_t code_bytes) {
        bytes_t bytes = {1, 0, 0, 0};
        bytes.resize(4 + code_bytes, 0);
        test::write_bytes(dir() / "opcodes.bin", bytes);
    }

    test::scratch_t scratch;
    // Handed to the reader and the decoder with each call. A test sets it before the call, so it
    // shows what a cancelled run returns, not what happens when the flag changes midway.
    std::atomic<bool> cancel{false};
    // Collects over all the `read` calls of one test, so a count is only meaningful if the test
    // knows how often it has read.
    warning_tracker_t warnings;
};

// A symbol record of `size` bytes at `address` whose code is at `offset`.
bytes_t symbol_record(std::uint64_t address, std::uint64_t size, std::uint64_t offset, const std::string& name = "f",
                      std::optional<source_line_t> mapping = std::nullopt) {
    // The order of the appends is the file format: file offset, address, size, stack frame size,
    // the two names, aliases, the optional line mapping, then the code offset. No region follows,
    // so a caller with a nonzero `size` must append regions that add up to it. A size of 0 makes
    // the record complete by itself.
    bytes_t out;
    append_packed_int(out, address);  // file offset
    append_packed_int(out, address);
    append_packed_int(out, size);
    append_packed_int(out, 0);
    append_packed_int(out, name.size());
    out.insert(out.end(), name.begin(), name.end());
    append_packed_int(out, 0);  // unmangled name
    append_packed_int(out, 0);  // aliases
    // One flag byte tells whether a source file uid and a line follow. Without a mapping the code
    // offset comes directly after the flag.
    out.push_back(mapping ? 1 : 0);
    if (mapping) {
        append_packed_int(out, mapping->source_file_uid);
        append_packed_int(out, mapping->line_no);
    }
    append_packed_int(out, offset);
    return out;
}

// An A64 opcode record that carries properties: tag 0, size 4, the source file uid and line, then
// zeros for the other properties. With a small uid and line it is ten bytes long. Cases that need
// another tag, size or last byte spell the bytes out instead.
bytes_t a64_opcode_record(std::uint64_t file, std::uint32_t line) {
    bytes_t out = {0x00, 0x04};
    append_packed_int(out, file);
    append_packed_int(out, line);
    // The last of these zeros belongs to a frame location; the cases for a bad frame location type
    // put a 5 in its place.
    out.insert(out.end(), {0, 0, 0, 0, 0, 0});
    return out;
}

// Joins pieces with nothing between them, as the format has no separators: a region header is
// expected right after its symbol record and opcode records right after the region header.
bytes_t concat(std::initializer_list<bytes_t> parts) {
    bytes_t out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST_F(image_metadata_reader, worked_example_reads_back) {
    test::write_example(dir());
    const auto map = read();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->header(), test::example_header());
    EXPECT_EQ(map->image_uid(), static_cast<image_instance_uid_t>(5));
    ASSERT_EQ(map->symbols().size(), 1U);
    const function_record_t& main = map->symbols()[0];
    EXPECT_EQ(main.uid, static_cast<symbol_uid_t>(1));
    EXPECT_EQ(main.name, "main");
    EXPECT_EQ(main.address, 0x1000U);
    EXPECT_EQ(main.size, 8U);
    EXPECT_EQ(main.stack_frame_size, 16U);
    // The example's code begins right after the four-byte header of opcodes.bin.
    EXPECT_EQ(main.opcodes_offset, 4U);
    EXPECT_EQ(main.source_line_mapping, (source_line_t{1, 3}));
    EXPECT_EQ(main.min_line_no, 3U);
    EXPECT_EQ(main.max_line_no, 4U);
    ASSERT_EQ(main.region_count, 1U);
    const function_region_t& region = map->regions()[0];
    EXPECT_EQ(region.family, instruction_family_t::a64);
    EXPECT_EQ(region.opcode_count, 2U);
    ASSERT_EQ(region.source_line_spans.size(), 2U);
    EXPECT_EQ(region.source_line_spans[1].source, (source_line_t{1, 4}));
    EXPECT_EQ(region.source_line_spans[1].pos, 4U);
    ASSERT_EQ(region.frame_location_spans.size(), 1U);  // equal frame locations coalesce
    EXPECT_EQ(region.frame_location_spans[0].size, 8U);
    EXPECT_EQ(map->slot_count(), 2U);
    EXPECT_EQ(map->min_address(), 0x1000U);
    EXPECT_EQ(map->max_address_end(), 0x1008U);
    EXPECT_EQ(map->max_file_offset_end(), 0x1008U);
    // The side files are attached.
    EXPECT_EQ(map->find_source_file(1)->path, "main.c");
    EXPECT_EQ(map->find_inlined_subroutine(1)->unmangled_name, "foo(int)");
    // A pre-indexed STP and RET set up no frame: the A64 function counts as
    // having its frame at position 0, without epilogue.
    EXPECT_TRUE(main.header_footer.leaf);
    EXPECT_EQ(main.header_footer.frame_setup, std::optional<std::uint64_t>(0));
    EXPECT_EQ(main.header_footer.epilogue_end, std::nullopt);
}

// An A64 region has one slot per four bytes, a data region one per byte. The first region takes 8
// / 4 = 2 slots, so the data region starts at slot 2; its 4 bytes bring the second symbol to slot
// 6, and that symbol's single instruction makes 7 in all.
TEST_F(image_metadata_reader, data_region_counts_its_bytes_as_slots) {
    // a64 8 + data 4, then a second symbol of 4 a64 bytes.
    write_functions(concat({symbol_record(0x1000, 12, 4), {0x08, 0x03}, a64_opcode_record(0, 0),
                            a64_opcode_record(0, 0), {0x04, 0x01, 0x01, 0x04}, symbol_record(0x2000, 4, 16),
                            {0x04, 0x03}, a64_opcode_record(0, 0)}));
    // The first symbol's code lies at offsets 4 to 16 and the second's at 16 to 20, so 16 bytes of
    // code are just enough for both.
    write_opcodes(16);
    const auto map = read();
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->regions().size(), 3U);
    EXPECT_EQ(map->regions()[0].first_slot, 0U);
    EXPECT_EQ(map->regions()[1].first_slot, 2U);
    EXPECT_EQ(map->regions()[1].start, 8U);
    EXPECT_EQ(map->symbols()[1].first_slot, 6U);
    EXPECT_EQ(map->slot_count(), 7U);
}

TEST_F(image_metadata_reader, slots_of_mixed_families) {
    // a32 8 bytes, data 3 bytes, t32 6 bytes: 2 + 3 + 3 slots.
    bytes_t t32_opcode = {0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    // A region opens with its size and its family: 2 is A32, 1 data, 4 T32 and 0 unknown. An
    // opcode record with tag 1 holds nothing but a size, so `{0x01, 0x08}` covers the whole A32
    // region by itself. The sizes 8, 3 and 6 add up to the symbol's 17 bytes. Both symbols name
    // code offset 4, which is allowed to overlap.
    write_functions(concat({symbol_record(0x1000, 17, 4), {0x08, 0x02}, {0x01, 0x08}, {0x03, 0x01, 0x01, 0x03},
                            {0x06, 0x04}, t32_opcode, {0x01, 0x04}, symbol_record(0x2000, 4, 4), {0x04, 0x00, 0x01, 0x04}}));
    write_opcodes(17);
    const auto map = read();
    ASSERT_EQ(map->regions().size(), 4U);
    EXPECT_EQ(map->regions()[0].first_slot, 0U);
    EXPECT_EQ(map->regions()[1].first_slot, 2U);
    EXPECT_EQ(map->regions()[2].first_slot, 5U);
    EXPECT_EQ(map->regions()[2].start, 11U);
    // After the 2 + 3 + 3 = 8 slots of the first symbol, the second has an unknown region of 4
    // bytes that counts one slot per byte, hence 12 in total.
    EXPECT_EQ(map->symbols()[1].first_slot, 8U);
    EXPECT_EQ(map->slot_count(), 12U);
    // The T32 region has two records, one of 2 bytes with properties and one of 4 bytes with only
    // a size; the size-only one is not counted.
    EXPECT_EQ(map->regions()[2].opcode_count, 1U);
}

// A uid is the record's position in the file counted from 1, and sorting by address leaves it
// alone. "first" is the second record, so it comes first in the map but keeps uid 2. Finding a
// symbol by uid must therefore not use the uid as an index into the sorted list.
TEST_F(image_metadata_reader, symbols_are_sorted_by_address_keeping_file_uids) {
    write_functions(concat({symbol_record(0x2000, 0, 4, "second"), symbol_record(0x1000, 0, 4, "first")}));
    // With no code at all the file ends at offset 4. A symbol of size 0 at offset 4 still fits,
    // since 4 + 0 does not go past the end.
    write_opcodes(0);
    const auto map = read();
    ASSERT_EQ(map->symbols().size(), 2U);
    EXPECT_EQ(map->symbols()[0].address, 0x1000U);
    EXPECT_EQ(map->symbols()[0].uid, static_cast<symbol_uid_t>(2));
    EXPECT_EQ(map->symbols()[1].uid, static_cast<symbol_uid_t>(1));
    EXPECT_EQ(map->find_symbol_by_uid(static_cast<symbol_uid_t>(2))->name, "first");
}

TEST_F(image_metadata_reader, line_extent_of_a_symbol) {
    write_functions(concat({symbol_record(0x1000, 12, 4, "f", source_line_t{1, 10}), {0x0C, 0x03},
                            a64_opcode_record(1, 8), a64_opcode_record(1, 12), a64_opcode_record(0, 99)}));
    write_opcodes(12);
    const auto map = read();
    EXPECT_EQ(map->symbols()[0].min_line_no, 8U);
    EXPECT_EQ(map->symbols()[0].max_line_no, 12U);
}

TEST_F(image_metadata_reader, header_only_file_has_no_symbols) {
    write_functions({});
    write_opcodes(0);
    const auto map = read();
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(map->symbols().empty());
    EXPECT_EQ(map->slot_count(), 0U);
    // All ones in both figures means that no symbol has set them; a caller must check for it
    // before doing arithmetic with the range.
    EXPECT_EQ(map->min_address(), ~std::uint64_t{0});
    EXPECT_EQ(map->max_address_end(), ~std::uint64_t{0});
}

// Pins an order: warnings from the side files reach the tracker before the cancel flag makes the
// reader give up. A cancelled read thus returns null but still leaves its one warning behind.
TEST_F(image_metadata_reader, cancellation_returns_nothing_after_the_warnings_merge) {
    test::write_side_files(dir(),
                           "<warnings><warning title=\"t\" category_id=\"elf_dwarf\" severity=\"low\">d</warning>"
                           "</warnings>");
    test::write_example(dir());
    cancel = true;
    EXPECT_EQ(read(), nullptr);
    EXPECT_EQ(warnings.warnings.size(), 1U);
}

TEST_F(image_metadata_reader, wrong_versions_are_codec_error_26) {
    test::write_example(dir());
    // The versions just below and just above the accepted 5, so neither an older nor a newer file
    // gets through.
    for (std::uint8_t version : {4, 6}) {
        bytes_t bytes = test::example_functions_bin();
        bytes[0] = version;
        test::write_bytes(dir() / "functions.bin", bytes);
        try {
            (void)read();
            FAIL() << "accepted";
        } catch (const codec_exception_t& e) {
            EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_version_number);
            EXPECT_THAT(e.what(), HasSubstr("image_metadata_reader_t cannot open this file"));
        }
    }
    // A longer encoding of 5 is accepted.
    bytes_t bytes = test::example_functions_bin();
    // A packed integer holds seven bits per byte, low bits first, with the top bit set when
    // another byte follows. 0x85 0x00 is therefore 5 + 0 * 128 = 5 in two bytes. The version has
    // to be unpacked before it is compared; comparing the first raw byte with 5 would refuse this
    // file.
    bytes[0] = 0x85;
    bytes.insert(bytes.begin() + 1, 0x00);
    test::write_bytes(dir() / "functions.bin", bytes);
    EXPECT_NE(read(), nullptr);
}

TEST_F(image_metadata_reader, bad_opcodes_file_is_codec_error_9_with_the_path) {
    test::write_example(dir());
    // An empty file, one cut within the four header bytes, and a complete header with version 2
    // instead of 1. All three must give the same error code with the path in its text.
    for (const bytes_t& bytes : {bytes_t{}, bytes_t{1, 0, 0}, bytes_t{2, 0, 0, 0}}) {
        test::write_bytes(dir() / "opcodes.bin", bytes);
        try {
            (void)read();
            FAIL() << "accepted";
        } catch (const codec_exception_t& e) {
            EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_db_metadata_file);
            EXPECT_THAT(e.what(), HasSubstr((dir() / "opcodes.bin").string()));
        }
    }
}

TEST_F(image_metadata_reader, malformed_records_fail_with_their_condition) {
    struct case_t {
        const char* name;
        bytes_t records;
        const char* failure;
    };
    // Each case expects the text of the one condition that should stop it, so a case also fails if
    // some other check catches the record first. Where a case is about a region or an opcode, its
    // symbol record is valid, with code at offset 4.
    const std::vector<case_t> cases = {
        {"region past the symbol", concat({symbol_record(0x1000, 12, 4, "f"), {0x10, 0x03}}),
         "add_region_mapping failed due to bounds issue: 0+16<12 for f"},
        {"region of size 0", concat({symbol_record(0x1000, 12, 4), {0x00, 0x03}}), "region_size != 0"},
        {"opcode of size 0", concat({symbol_record(0x1000, 12, 4), {0x0C, 0x00, 0x01, 0x00}}), "opcode_size != 0"},
        {"opcode past the region", concat({symbol_record(0x1000, 12, 4), {0x04, 0x00, 0x01, 0x08}}),
         "cumulative_opcode_end_pos_in_region <= region.size"},
        {"bad tag", concat({symbol_record(0x1000, 12, 4), {0x0C, 0x00, 0x02}}), "Invalid index for tag list"},
        {"bad family", concat({symbol_record(0x1000, 12, 4), {0x04, 0x07, 0x01, 0x04, 0x04, 0x00}}),
         "Invalid family"},
        {"bad frame location type", concat({symbol_record(0x1000, 4, 4), {0x04, 0x03, 0x00, 0x04, 0, 0, 0, 0, 0, 5}}),
         "Unexpected frame_location_t::type_t"},
        {"a64 opcode of 2 bytes", concat({symbol_record(0x1000, 4, 4), {0x04, 0x03, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}}),
         "properties.size == instruction_size_t(4)"},
        // A record that repeats the full one before it but for its size, or
        // but for its last byte, is still checked as a record of its own.
        {"negative size after an equal record",
         concat({symbol_record(0x1000, 12, 4), {0x0C, 0x00}, a64_opcode_record(1, 3), {0x00, 0x7C, 1, 3, 0, 0, 0, 0, 0, 0}}),
         "cumulative_opcode_end_pos_in_region <= region.size"},
        {"size 0 after an equal record",
         concat({symbol_record(0x1000, 12, 4), {0x0C, 0x00}, a64_opcode_record(1, 3), {0x00, 0x00, 1, 3, 0, 0, 0, 0, 0, 0}}),
         "opcode_size != 0"},
        {"bad frame location type after an equal record",
         concat({symbol_record(0x1000, 12, 4), {0x0C, 0x00}, a64_opcode_record(1, 3), {0x00, 0x04, 1, 3, 0, 0, 0, 0, 0, 5}}),
         "Unexpected frame_location_t::type_t"},
        {"ends before a family byte", concat({symbol_record(0x1000, 12, 4), {0x0C}}), "!data.empty()"},
        {"packed integer runs out", concat({symbol_record(0x1000, 12, 4), {0x8C}}), "chunk too short"},
        {"code outside opcodes.bin", symbol_record(0x1000, 12, 8), "(file_offset + size) <= mmap.size()"},
        {"code inside the header", symbol_record(0x1000, 4, 0), "file_offset >= file_opcode_reader_writer_header.size()"},
        {"huge code offset", symbol_record(0x1000, 4, ~std::uint64_t{0} - 1), "(file_offset + size) <= mmap.size()"},
        {"huge alias count", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00},
         "chunk too short"},
    };
    // The file is 4 + 12 = 16 bytes long. "code outside opcodes.bin" needs 8 + 12 = 20 of them and
    // "code inside the header" starts before byte 4. In "huge code offset" the sum would wrap:
    // (2^64 - 2) + 4 is 2 in 64 bits, which is below 16, so the bounds check must not be fooled by
    // the wrapped value.
    write_opcodes(12);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_functions(c.records);
        EXPECT_THAT(test::assertion_text([&] { (void)read(); }), HasSubstr(c.failure));
    }
    // A one-byte size of 124 to 127 packs a negative value: after an equal
    // record it is no size that would just fill the region.
    write_opcodes(128);
    // Region size 0x80 0x01 is 128, and the first record covers 4 bytes of it. If 0x7C were taken
    // as a plain 124, then 4 + 124 = 128 would fill the region exactly and the bad record would
    // pass. A shortcut for records that repeat the previous one must still unpack the size with
    // its sign.
    write_functions(concat({symbol_record(0x1000, 128, 4), {0x80, 0x01, 0x00}, a64_opcode_record(1, 3),
                            {0x00, 0x7C, 1, 3, 0, 0, 0, 0, 0, 0}}));
    EXPECT_THAT(test::assertion_text([&] { (void)read(); }),
                HasSubstr("cumulative_opcode_end_pos_in_region <= region.size"));
}

// Cuts the example at every length from 0 up to one byte short of the whole. A cut may end in an
// assertion failure or a codec error; an exception of another type escapes the handlers and fails
// the test, and so does a cut that decodes at a length other than 21.
TEST_F(image_metadata_reader, every_truncation_fails_cleanly) {
    test::write_example(dir(), true);
    const bytes_t whole = test::read_bytes(dir() / "functions.bin");
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        test::write_bytes(dir() / "functions.bin", bytes_t(whole.begin(), whole.begin() + static_cast<long>(n)));
        try {
            const auto map = read();
            // Only the cut right after the header reads as "no symbols".
            EXPECT_EQ(n, 21U);
            EXPECT_TRUE(map->symbols().empty());
        } catch (const assertion_failure_t&) {
        } catch (const codec_exception_t&) {
        }
    }
}

TEST_F(image_metadata_reader, missing_side_file_is_a_codec_error) {
    test::write_example(dir());
    std::filesystem::remove(dir() / "inlines.xml");
    // The other side files are still in place, so the error has to name the one that was removed.
    try {
        (void)read();
        FAIL() << "accepted";
    } catch (const codec_exception_t& e) {
        EXPECT_THAT(e.what(), HasSubstr("inlines.xml\" could not be read, xml result: 4"));
    }
}

// ---------------------------------------------------------------------------
// Decoding in parts

/// Everything a decoded map holds, as text, so that two maps compare whole.
std::string describe_map(const function_record_map_t& map) {
    // Symbols are printed in the map's order, with their region indexes and slots, so two maps
    // give the same text only if sorting, numbering and span merging agree too. Source and inline
    // spans are printed with their positions, which shows a span that was split where it should
    // have been joined.
    std::ostringstream out;
    out << "slots " << map.slot_count() << " min " << map.min_address() << " end " << map.max_address_end()
        << " file end " << map.max_file_offset_end() << "\n";
    for (const function_record_t& f : map.symbols()) {
        out << static_cast<std::uint64_t>(f.uid) << " " << f.file_offset << " " << f.address << " " << f.size << " "
            << f.stack_frame_size << " " << f.name << " " << f.unmangled_name << " [";
        for (const std::string& alias : f.aliases) {
            out << alias << ";";
        }
        out << "] ";
        if (f.source_line_mapping) {
            out << *f.source_line_mapping;
        }
        // An unset position is printed as 99. In the large image the longest function has 28
        // bytes, so 99 cannot be mistaken for a real position there.
        out << " " << f.opcodes_offset << " " << f.first_region << " " << f.region_count << " " << f.first_slot << " "
            << f.min_line_no << "-" << f.max_line_no << " hf " << f.header_footer.frame_setup.value_or(99) << "/"
            << f.header_footer.epilogue_begin.value_or(99) << "/" << f.header_footer.epilogue_end.value_or(99) << "/"
            << f.header_footer.leaf << "\n";
    }
    for (const function_region_t& r : map.regions()) {
        out << "  region " << r.start << " " << r.size << " " << static_cast<int>(r.family) << " " << r.first_slot << " "
            << r.opcode_count << ":";
        for (const auto& span : r.frame_location_spans) {
            out << " F" << span.pos << "+" << span.size << "=" << span.return_address.value << "/"
                << static_cast<int>(span.return_address.type) << "/" << span.return_address.reg;
        }
        for (const auto& span : r.source_line_spans) {
            out << " S" << span.pos << "+" << span.size << "=" << span.source << span.inline_location;
        }
        for (const auto& span : r.inline_spans) {
            out << " I" << span.pos << "+" << span.size << "=" << span.inlined_subroutine_uid;
        }
        out << "\n";
    }
    return out.str();
}

/// An image of `count` functions written by the real writer: A64 and
/// unknown regions, lines, inlines and frame locations that change along
/// the code, aliases, and a few functions out of address order. Gives the
/// offsets of the symbol records.
std::vector<std::uint64_t> write_large_image(const std::filesystem::path& dir, std::size_t count) {
    // The rules below depend only on `i`, so two calls with the same count write the same file.
    // `expected_large_image` repeats the rules for address, size, names, regions and lines; a
    // change to one of these here has to be made there as well. `count` must be at least 2, as
    // otherwise the fragment is opened but not appended.
    image_metadata_header_t header = test::example_header();
    const auto writer = open_image_metadata_writer(dir / "functions.bin", dir / "opcodes.bin", header);
    // STP x29, x30, [sp, #-16]!; MOV x29, sp; LDP x29, x30, [sp], #16; RET.
    const std::array<std::uint32_t, 4> words = {0xa9bf7bfdU, 0x910003fdU, 0xa8c17bfdU, 0xd65f03c0U};
    // The middle third goes through a fragment, as the extraction's workers
    // write it.
    std::unique_ptr<image_metadata_writer_t> fragment;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == count / 3) {
            // The fragment is given the current end of the writer's opcodes, so its code offsets
            // continue from there. Nothing may go to the main writer until the fragment has been
            // finished and appended, or those offsets would no longer match.
            fragment = image_metadata_writer_t::make_fragment(writer->opcodes_end());
        } else if (i == 2 * count / 3) {
            fragment->finish();
            writer->append_fragment(*fragment);
            fragment.reset();
        }
        image_metadata_writer_t& out = fragment ? *fragment : *writer;
        // Two to seven instructions. With the 5-byte tail for every third function the sizes run
        // from 8 to 28 bytes, for example 4 * 2 + 5 = 13 for function 0 and 4 * 7 = 28 for
        // function 5.
        const std::size_t ops = 2 + i % 6;
        const std::uint64_t tail = i % 3 == 0 ? 5 : 0;  // an unknown region after the A64 one
        image_symbol_t symbol;
        // Functions 7, 258, 509 and so on get low addresses starting at 0x107, so they sort before
        // all the others although they lie throughout the file. The regular ones are 0x40 apart,
        // more than the largest size, so no two functions overlap and a lookup by address has a
        // single answer.
        symbol.address = i % 251 == 7 ? 0x100 + i : 0x100000 + 0x40 * i;
        symbol.file_offset = symbol.address;
        symbol.size = 4 * ops + tail;
        symbol.stack_frame_size = i % 4 * 16;
        symbol.names = {"f" + std::to_string(i), "f(" + std::to_string(i) + ")"};
        if (i % 5 == 0) {
            symbol.aliases.push_back({"alias" + std::to_string(i), "alias(" + std::to_string(i) + ")"});
        }
        if (i % 2 == 0) {
            symbol.source_line_mapping = source_line_t{1 + i % 3, static_cast<std::uint32_t>(10 + i % 40)};
        }
        std::vector<std::uint8_t> code;
        for (std::size_t k = 0; k < ops; ++k) {
            // Starting the four-instruction sequence at a different place for each function varies
            // where the frame is set up and torn down. The bytes are stored low byte first, as A64
            // instructions are laid out in memory.
            const std::uint32_t word = words[(k + i) % words.size()];
            for (int b = 0; b < 4; ++b) {
                code.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
            }
        }
        code.resize(symbol.size, 0xcc);
        out.begin_symbol(symbol, code);
        out.begin_region(instruction_family_t::a64, 4 * ops);
        for (std::size_t k = 0; k < ops; ++k) {
            opcode_properties_t op;
            op.pos = 4 * k;
            op.size = 4;
            // Every seventh instruction is written without properties, so size-only records turn
            // up at shifting places between full ones.
            op.has_properties = (i + k) % 7 != 0;
            op.source = {1 + (i + k / 2) % 3, static_cast<std::uint32_t>(20 + k / 2)};
            op.inline_location = k % 3 == 0 ? source_line_t{2, 7} : source_line_t{};
            op.inlined_subroutine_uid = k % 3 == 0 ? 1 + i % 4 : 0;
            // The CFA offset changes every second instruction, 0, 0, 16, 16, 32 and so on, so the
            // decoder has frame location spans both to join and to split.
            op.frame_locations.cfa = {static_cast<std::int64_t>(16 * (k / 2)), 31,
                                      frame_location_t::type_t::register_plus_offset};
            op.frame_locations.return_address = {-8, 0, frame_location_t::type_t::saved_at_cfa_offset};
            out.add_opcode(op);
        }
        if (tail != 0) {
            // No opcodes are added for the tail. The region is still filled with records in the
            // file, as the walk in `any_starts_give_the_map_of_the_whole` reads some until the
            // region's size is reached.
            out.begin_region(instruction_family_t::unknown, tail);
        }
    }
    writer->finish();
    writer->close();
    return writer->symbol_record_starts();
}

class image_metadata_parts : public image_metadata_reader {
protected:
    // Skips the side files and decodes the two mapped files directly, with `starts` as the offsets
    // where further parts may begin; an empty span decodes the file in one go. The mappings are
    // locals that end with this call, so the returned map must not refer to their bytes.
    std::unique_ptr<function_record_map_t> decode(std::span<const std::uint64_t> starts) {
        const mapped_file_t functions = mapped_file_open(dir() / "functions.bin", CORLITH_SOURCE_LOCATION);
        const mapped_file_t opcodes = map_image_metadata_file(dir() / "opcodes.bin");
        return decode_image_metadata(static_cast<image_instance_uid_t>(5), {dir(), "a.out", ""}, functions.contents(),
                                     opcodes.contents(), {}, {}, cancel, starts);
    }
};

// Parts that start at symbol records give the map of the whole; starts
// that are not record starts, lie outside the file or are out of order are
// found out and the whole is decoded in order instead.
TEST_F(image_metadata_parts, any_starts_give_the_map_of_the_whole) {
    const std::vector<std::uint64_t> records = write_large_image(dir(), 3000);
    ASSERT_EQ(records.size(), 3000U);
    const std::uint64_t size = std::filesystem::file_size(dir() / "functions.bin");
    {
        // The writer's record starts are where a walk over the file finds
        // the symbol records.
        const mapped_file_t functions = mapped_file_open(dir() / "functions.bin", CORLITH_SOURCE_LOCATION);
        // An independent walk with the low-level unpack functions. Opening the stream moves the
        // cursor past the version and header, which leaves it on the first symbol record.
        metadata_cursor_t cursor(functions.contents());
        (void)open_image_metadata_stream(cursor);
        std::vector<std::uint64_t> walked;
        while (!cursor.at_end()) {
            // The cursor knows only what is left, so the offset is the file size less the
            // remaining bytes.
            walked.push_back(functions.contents().size() - cursor.remaining().size());
            // Passing over a record reads as much of it as decoding it.
            metadata_cursor_t skipped(cursor.remaining());
            const std::uint64_t skipped_size = skip_image_symbol(skipped);
            const stored_symbol_t symbol = unpack_image_symbol(cursor);
            ASSERT_EQ(skipped.remaining().size(), cursor.remaining().size());
            ASSERT_EQ(skipped_size, symbol.symbol.size);
            // The file stores no count of regions or opcodes. A symbol ends when its region sizes
            // add up to its size, and a region when its opcode sizes add up to its own. Function
            // 0, with 13 bytes, is done after regions of 8 and 5.
            for (std::uint64_t filled = 0; filled < symbol.symbol.size;) {
                const stored_region_t region = unpack_region(cursor);
                for (std::uint64_t pos = 0; pos < region.size;) {
                    pos += unpack_opcode(cursor, pos).size;
                }
                filled += region.size;
            }
        }
        EXPECT_EQ(walked, records);
    }
    const auto whole = decode({});
    ASSERT_NE(whole, nullptr);
    const std::string expected = describe_map(*whole);
    ASSERT_EQ(whole->symbols().size(), 3000U);

    // Takes every `step`th record, moved by `shift` bytes. It begins at index `step` and not at 0
    // because the first part begins at the first record anyway; a step of 97 gives 30 starts here.
    // The sum is signed so that a shift of -1 works.
    const auto every = [&](std::size_t step, std::int64_t shift) {
        std::vector<std::uint64_t> starts;
        for (std::size_t i = step; i < records.size(); i += step) {
            starts.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(records[i]) + shift));
        }
        return starts;
    };
    // The first three cases hold usable starts; most of the others are wrong in one way each. The
    // expected result is the same for all of them, as a bad start may cost time but must not
    // change the map or raise an error.
    const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> cases = {
        {"every 97th record", every(97, 0)},
        {"every record", every(1, 0)},
        {"the last record alone", {records.back()}},
        {"one byte into each record", every(97, 1)},
        {"one byte before each record", every(97, -1)},
        {"inside the header", {records.front() - 1, records[500]}},
        {"the first record", {records.front(), records[1000]}},
        {"out of order", {records[2000], records[1000]}},
        {"twice the same", {records[1000], records[1000]}},
        {"at the end of the file", {records[1000], size}},
        {"beyond the file", {records[1000], size + 100}},
    };
    for (const auto& [name, starts] : cases) {
        SCOPED_TRACE(name);
        const auto parts = decode(starts);
        ASSERT_NE(parts, nullptr);
        EXPECT_EQ(describe_map(*parts), expected);
    }
}

/// What `write_large_image` wrote for its `i`th function, worked out from
/// its own rules rather than by a decoder.
struct expected_function_t {
    std::uint64_t uid = 0;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::string name;
    std::uint64_t first_region = 0;
    std::uint64_t region_count = 0;
    std::uint64_t slots = 0;
    std::uint32_t min_line = 0;
    std::uint32_t max_line = 0;
};

// Computes the figures without reading a file, so an error shared by writer and decoder does not
// go unnoticed. Region indexes are assigned before the sort because regions stay in file order,
// while slots are left as a count per function, as they are numbered in address order.
std::vector<expected_function_t> expected_large_image(std::size_t count) {
    std::vector<expected_function_t> out;
    std::uint64_t regions = 0;
    for (std::size_t i = 0; i < count; ++i) {
        expected_function_t f;
        f.uid = i + 1;
        const std::size_t ops = 2 + i % 6;
        const std::uint64_t tail = i % 3 == 0 ? 5 : 0;
        f.address = i % 251 == 7 ? 0x100 + i : 0x100000 + 0x40 * i;
        f.size = 4 * ops + tail;
        f.name = "f" + std::to_string(i);
        f.first_region = regions;
        f.region_count = tail != 0 ? 2 : 1;
        regions += f.region_count;
        // The unknown tail has one slot per byte, so function 0 has 2 + 5 = 7 slots. A tail of 0
        // adds nothing.
        f.slots = ops + instruction_slot_count(instruction_family_t::unknown, tail);
        if (i % 2 == 0) {
            f.min_line = f.max_line = static_cast<std::uint32_t>(10 + i % 40);
            for (std::size_t k = 0; k < ops; ++k) {
                if ((i + k) % 7 != 0) {
                    f.min_line = std::min(f.min_line, static_cast<std::uint32_t>(20 + k / 2));
                    f.max_line = std::max(f.max_line, static_cast<std::uint32_t>(20 + k / 2));
                }
            }
        }
        out.push_back(std::move(f));
    }
    // Address order; functions at the same address keep their file order.
    std::stable_sort(out.begin(), out.end(),
                     [](const expected_function_t& a, const expected_function_t& b) { return a.address < b.address; });
    return out;
}

// Whole or in parts, and with enough functions for the slot numbering and
// the map's indexes to be spread over threads, every function is there once,
// in address order, with its file-order uid, its own regions, slots counted
// from those before it and its line extent; each is found by uid, address
// and file offset.
TEST_F(image_metadata_parts, every_function_keeps_its_place_uid_regions_slots_and_lines) {
    constexpr std::size_t count = 40000;
    const std::vector<std::uint64_t> records = write_large_image(dir(), count);
    ASSERT_EQ(records.size(), count);
    const std::vector<expected_function_t> expected = expected_large_image(count);
    const auto every = [&](std::size_t step) {
        std::vector<std::uint64_t> starts;
        for (std::size_t i = step; i < records.size(); i += step) {
            starts.push_back(records[i]);
        }
        return starts;
    };
    const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> cases = {
        {"whole", {}},
        {"one part after the first record", {records[1]}},
        {"63 parts", every(count / 63 + 1)},
        {"a part of one record, then a large one", {records[20000], records[20001]}},
        {"parts that split the functions out of order", {records[7], records[8], records[258]}},
    };
    for (const auto& [name, starts] : cases) {
        SCOPED_TRACE(name);
        const auto map = decode(starts);
        ASSERT_NE(map, nullptr);
        ASSERT_EQ(map->symbols().size(), count);
        // One region each, and an unknown one after every third.
        ASSERT_EQ(map->regions().size(), count + (count + 2) / 3);
        // Runs along in address order as the sum of the slots of all functions passed so far; it
        // must equal each function's first slot and, after the loop, the map's total.
        std::uint64_t slot = 0;
        for (std::size_t p = 0; p < count; ++p) {
            const function_record_t& got = map->symbols()[p];
            const expected_function_t& want = expected[p];
            // Stops at the first wrong uid, since one misplaced function would make the checks of
            // thousands after it fail too.
            ASSERT_EQ(static_cast<std::uint64_t>(got.uid), want.uid) << p;
            EXPECT_EQ(got.name, want.name);
            EXPECT_EQ(got.address, want.address);
            EXPECT_EQ(got.size, want.size);
            EXPECT_EQ(got.first_region, want.first_region);
            EXPECT_EQ(got.region_count, want.region_count);
            EXPECT_EQ(got.first_slot, slot);
            EXPECT_EQ(got.min_line_no, want.min_line) << got.name;
            EXPECT_EQ(got.max_line_no, want.max_line) << got.name;
            slot += want.slots;
            EXPECT_EQ(map->find_symbol_by_uid(got.uid), &got);
            // Looks up the last byte of the function, not its first, so the test also notices a
            // range that ends too early.
            EXPECT_EQ(map->find_function_record_by_address(got.address + got.size - 1).record, &got);
            EXPECT_EQ(map->find_function_record_by_file_offset(got.file_offset).record, &got);
            EXPECT_EQ(map->regions()[got.first_region].family, instruction_family_t::a64);
            EXPECT_EQ(map->regions()[got.first_region].size, 4 * (2 + (want.uid - 1) % 6));
        }
        EXPECT_EQ(map->slot_count(), slot);
        EXPECT_EQ(map->min_address(), expected.front().address);
        EXPECT_EQ(map->max_address_end(), expected.back().address + expected.back().size);
        EXPECT_THAT(test::assertion_text([&] { (void)map->find_symbol_by_uid(static_cast<symbol_uid_t>(count + 1)); }),
                    HasSubstr("it != symbols_by_uid.end()"));
    }
}

// The highest end address is the one a walk in file order finds, also when
// an end wraps to all ones (which a walk takes as "none yet"), whichever
// part holds it; so are the lowest address and the highest file offset end.
TEST_F(image_metadata_parts, end_figures_over_parts_are_those_of_the_walk) {
    // All sizes are 0, so a symbol's end equals its address and the address `all` gives the
    // all-ones end. As the walk reads that as "none yet", the next end replaces it even if lower:
    // 0x5000, all ones, 0x3000, 0x2000 ends at 0x3000, not 0x5000. Taking the highest figure of
    // each part and then the highest of those would give another answer.
    constexpr std::uint64_t all = ~std::uint64_t{0};
    struct case_t {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> symbols;  // address, size
        std::uint64_t max_address_end;
    };
    const std::vector<case_t> cases = {
        {"ascending", {{0x1000, 0}, {0x2000, 0}, {0x3000, 0}, {0x4000, 0}}, 0x4000},
        {"highest in the first part", {{0x9000, 0}, {0x2000, 0}, {0x3000, 0}, {0x4000, 0}}, 0x9000},
        {"wrapped end in the first part", {{0x5000, 0}, {all, 0}, {0x3000, 0}, {0x2000, 0}}, 0x3000},
        {"wrapped end in a middle part", {{0x5000, 0}, {0x6000, 0}, {all, 0}, {0x2000, 0}}, 0x2000},
        {"wrapped end last", {{0x5000, 0}, {0x6000, 0}, {0x1000, 0}, {all, 0}}, all},
        {"wrapped end then lower in the same part", {{0x5000, 0}, {all, 0}, {0x1000, 0}, {0x800, 0}}, 0x1000},
    };
    write_opcodes(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t records;
        std::vector<std::uint64_t> offsets;
        for (const auto& [address, size] : c.symbols) {
            // Taken before the record is added, so it is the file offset where the record will
            // begin, counted from the end of the 21-byte header.
            offsets.push_back(21 + records.size());
            const bytes_t record = symbol_record(address, size, 4);
            records.insert(records.end(), record.begin(), record.end());
        }
        write_functions(records);
        const auto whole = decode({});
        ASSERT_NE(whole, nullptr);
        EXPECT_EQ(whole->max_address_end(), c.max_address_end);
        const std::string expected = describe_map(*whole);
        // Parts of one record each, and of two.
        for (const std::vector<std::uint64_t>& starts :
             {std::vector<std::uint64_t>(offsets.begin() + 1, offsets.end()), std::vector<std::uint64_t>{offsets[2]},
              std::vector<std::uint64_t>{offsets[1], offsets[3]}}) {
            const auto parts = decode(starts);
            ASSERT_NE(parts, nullptr);
            EXPECT_EQ(describe_map(*parts), expected);
        }
    }
}

// A malformed record in one part fails as the whole file fails, whether a
// walk from record to record passes over it or not; the map is never built
// from the parts that did decode.
TEST_F(image_metadata_parts, a_malformed_part_fails_as_the_whole_file) {
    struct case_t {
        const char* name;
        bytes_t record;
    };
    // Whole records: a walk from record to record passes over each, and
    // only decoding it finds the fault; then one whose bytes run on.
    const bytes_t a64_region = concat({{0x04, 0x03}, a64_opcode_record(1, 3)});
    const std::vector<case_t> cases = {
        {"code outside opcodes.bin", concat({symbol_record(0x3000, 4, 100), a64_region})},
        {"code inside the header", concat({symbol_record(0x3000, 4, 0), a64_region})},
        {"region past the symbol",
         concat({symbol_record(0x3000, 4, 4, "f"), {0x08, 0x03}, a64_opcode_record(1, 3), a64_opcode_record(1, 4)})},
        {"opcode past the region", concat({symbol_record(0x3000, 4, 4), {0x04, 0x00, 0x01, 0x08}})},
        {"a64 opcode of 2 bytes", concat({symbol_record(0x3000, 4, 4), {0x04, 0x03, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0},
                                          {0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}})},
        {"bad family", concat({symbol_record(0x3000, 4, 4), {0x04, 0x07, 0x01, 0x04}})},
        {"bad tag", concat({symbol_record(0x3000, 12, 4), {0x0C, 0x00, 0x02}})},
    };
    write_opcodes(12);
    const bytes_t good = concat({symbol_record(0x1000, 4, 4), {0x04, 0x03}, a64_opcode_record(1, 3)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Good records around the bad one, each a part of its own.
        std::vector<std::uint64_t> starts;
        bytes_t records;
        // Five records give four starts, as the first record needs none. `starts[1]` is the start
        // of the bad record, so the last decoding below has two good records in one part and the
        // bad one leading the other.
        for (const bytes_t* record : {&good, &good, &c.record, &good, &good}) {
            if (!records.empty()) {
                starts.push_back(21 + records.size());
            }
            records.insert(records.end(), record->begin(), record->end());
        }
        write_functions(records);
        const std::string whole_error = test::assertion_text([&] { (void)decode({}); });
        // Without this check, two decodings that both passed would compare equal as empty texts
        // and the test would prove nothing.
        ASSERT_FALSE(whole_error.empty());
        EXPECT_EQ(test::assertion_text([&] { (void)decode(starts); }), whole_error);
        EXPECT_EQ(test::assertion_text([&] { (void)decode(std::vector<std::uint64_t>{starts[1]}); }), whole_error);
    }
}

// A file that cannot be decoded fails with its own error, whatever the
// index says; a cancelled decoding gives nothing.
TEST_F(image_metadata_parts, failures_and_cancellation_are_those_of_the_whole) {
    const std::vector<std::uint64_t> records = write_large_image(dir(), 600);
    // Cuts the 600 functions into four parts of 150. Function 500 is in the last part and function
    // 20 in the first.
    const std::vector<std::uint64_t> starts = {records[150], records[300], records[450]};
    // A cut in the last part, then in the first.
    for (const std::uint64_t cut : {records[500] + 3, records[20] + 2}) {
        SCOPED_TRACE(cut);
        std::filesystem::resize_file(dir() / "functions.bin", cut);
        std::string whole_error;
        std::string parts_error;
        try {
            (void)decode({});
        } catch (const std::exception& e) {
            whole_error = e.what();
        }
        try {
            (void)decode(starts);
        } catch (const std::exception& e) {
            parts_error = e.what();
        }
        EXPECT_FALSE(whole_error.empty());
        EXPECT_EQ(parts_error, whole_error);
    }
    (void)write_large_image(dir(), 600);
    // The large image has just been written again with the same count, so the old starts are valid
    // once more and a null result can only come from the cancel flag.
    cancel = true;
    EXPECT_EQ(decode(starts), nullptr);
}

// Records that repeat all but the size of the full record before them are
// common (neighbouring instructions share lines and frame locations); the
// map holds exactly what each record says, whether it repeats the one before
// in full, differs from it in one byte only, packs its size in more than one
// byte or follows a size-only record, in one part or in several.
// Every image's records are held until the reports end: what they grew
// into while being read keeps no spare room, whether the file is read whole,
// in parts or through the file reader.
TEST_F(image_metadata_parts, read_back_records_keep_no_room_to_grow) {
    const std::vector<std::uint64_t> records = write_large_image(dir(), 3000);
    const std::vector<std::uint64_t> parts = {records[0], records[1000], records[2000]};
    // Filled by a lambda because the maps are held by unique pointers: an initializer list would
    // have to copy its elements, which unique pointers do not allow.
    const std::vector<std::pair<std::string, std::unique_ptr<function_record_map_t>>> maps = [&] {
        std::vector<std::pair<std::string, std::unique_ptr<function_record_map_t>>> out;
        out.emplace_back("whole", decode({}));
        out.emplace_back("in parts", decode(parts));
        out.emplace_back("file reader", read());
        return out;
    }();
    for (const auto& [how, map] : maps) {
        SCOPED_TRACE(how);
        ASSERT_NE(map, nullptr);
        std::size_t spans = 0;
        std::size_t grown = 0;
        for (const function_region_t& region : map->regions()) {
            spans += region.frame_location_spans.size() + region.source_line_spans.size() +
                     region.inline_spans.size();
            // Counts the span vectors with more capacity than elements. Only the number is checked
            // at the end, so a failure gives one figure per way of reading and not a message for
            // each region.
            grown += static_cast<std::size_t>(region.frame_location_spans.capacity() >
                                              region.frame_location_spans.size()) +
                     static_cast<std::size_t>(region.source_line_spans.capacity() > region.source_line_spans.size()) +
                     static_cast<std::size_t>(region.inline_spans.capacity() > region.inline_spans.size());
        }
        std::size_t aliases = 0;
        std::size_t grown_aliases = 0;
        for (const function_record_t& symbol : map->symbols()) {
            // The names of the aliases, in the order written, without their
            // unmangled forms.
            const std::string index = symbol.name.substr(1);
            EXPECT_EQ(symbol.aliases, std::stoul(index) % 5 == 0 ? std::vector<std::string>{"alias" + index}
                                                                   : std::vector<std::string>{})
                << symbol.name;
            aliases += symbol.aliases.size();
            grown_aliases += static_cast<std::size_t>(symbol.aliases.capacity() > symbol.aliases.size());
        }
        // The fixture has spans and aliases to hold.
        EXPECT_GT(spans, 3 * map->regions().size() / 2);
        EXPECT_GT(aliases, 0U);
        EXPECT_EQ(grown, 0U);
        EXPECT_EQ(grown_aliases, 0U);
    }
}

TEST_F(image_metadata_parts, repeated_opcode_records_decode_as_written) {
    // One opcode of a case. The defaults are the common payload, so `{3}` is an opcode of size 3
    // that otherwise repeats its neighbours, and a case spells out fields only as far as the one
    // that differs.
    struct op_t {
        std::uint64_t size;
        std::uint32_t line = 10;
        std::int64_t cfa = 16;
        std::int64_t return_address = -8;
        bool has_properties = true;
        std::uint64_t inlined = 0;
        source_line_t inline_location = {};
        frame_location_t::type_t cfa_type = frame_location_t::type_t::register_plus_offset;
        std::uint32_t cfa_register = 7;
    };
    const std::vector<std::pair<std::string, std::vector<op_t>>> cases = {
        {"same payload, sizes vary", {{1}, {3}, {5}, {2}, {7}, {15}, {1}}},
        {"sizes packed in two bytes between equal records", {{3}, {64}, {100}, {3}, {200}, {4}, {63}}},
        {"the last byte differs", {{2}, {2, 10, 16, -16}, {2}, {2, 10, 16, -16}, {2, 10, 16, -16}}},
        {"the frame register differs",
         {{2}, {2, 10, 16, -8, true, 0, {}, frame_location_t::type_t::register_plus_offset, 6}, {2}}},
        {"the frame type changes, the value stays",
         {{4}, {4, 10, 16, -8, true, 0, {}, frame_location_t::type_t::saved_at_cfa_offset}, {4},
          {4, 10, 16, -8, true, 0, {}, frame_location_t::type_t::saved_in_frame_record}}},
        {"size-only records between equal ones", {{2}, {3, 10, 16, -8, false}, {2}, {5, 10, 16, -8, false}, {2}}},
        {"a line that changes and comes back", {{1}, {1, 11}, {1}, {1, 10}, {1, 11}}},
        {"multi-byte fields that differ in a high byte",
         {{3, 100000, 1 << 20, -8, true, std::uint64_t{1} << 40},
          {3, 100000, 1 << 20, -8, true, std::uint64_t{1} << 40},
          {3, 100000 + (1 << 14), 1 << 20, -8, true, std::uint64_t{1} << 40},
          {3, 100000, 1 << 20, -8, true, std::uint64_t{3} << 40}}},
        {"the inline location differs", {{2, 10, 16, -8, true, 4, {2, 7}}, {2, 10, 16, -8, true, 4, {2, 8}}, {2}}},
    };
    const auto properties_of = [](const op_t& op, symbol_pos_t pos) {
        opcode_properties_t p;
        p.pos = pos;
        p.size = op.size;
        p.has_properties = op.has_properties;
        // An opcode without properties keeps the default values, because a size-only record has no
        // room for others and nothing else could be read back.
        if (op.has_properties) {
            p.source = {1, op.line};
            p.inline_location = op.inline_location;
            p.inlined_subroutine_uid = op.inlined;
            // Only a register-plus-offset location keeps its register.
            const bool with_register = op.cfa_type == frame_location_t::type_t::register_plus_offset;
            p.frame_locations.cfa = {op.cfa, with_register ? op.cfa_register : 0, op.cfa_type};
            p.frame_locations.frame_pointer = {-16, 0, frame_location_t::type_t::saved_at_cfa_offset};
            p.frame_locations.return_address = {op.return_address, 0, frame_location_t::type_t::saved_at_cfa_offset};
        }
        return p;
    };

    const auto writer = open_image_metadata_writer(dir() / "functions.bin", dir() / "opcodes.bin", test::example_header());
    std::string expected;
    std::uint64_t address = 0x1000;
    for (const auto& [name, ops] : cases) {
        // The size has to be summed up beforehand, as the symbol and the region are opened with it
        // before any opcode is added.
        std::uint64_t size = 0;
        for (const op_t& op : ops) {
            size += op.size;
        }
        image_symbol_t symbol;
        symbol.address = address;
        symbol.file_offset = address;
        symbol.size = size;
        symbol.names = {name, ""};
        // The largest case has 437 bytes, so steps of 0x1000 keep the functions apart and in
        // ascending order. The map then lists the regions in the order in which `expected` is put
        // together.
        address += 0x1000;
        writer->begin_symbol(symbol, std::vector<std::uint8_t>(size, 0x90));
        // The unknown family allows any opcode size; an A64 region would refuse sizes other than
        // 4.
        writer->begin_region(instruction_family_t::unknown, size);
        function_region_t region;
        region.size = size;
        // A new detector and region for each function, fed with the same opcodes as the writer and
        // in the same order. `pos` has to advance by each opcode's size, as the spans are built
        // from it.
        function_header_footer_t detector;
        symbol_pos_t pos = 0;
        for (const op_t& op : ops) {
            const opcode_properties_t p = properties_of(op, pos);
            writer->add_opcode(p);
            add_opcode_to_region(region, detector, p, std::vector<std::uint8_t>(op.size, 0x90));
            pos += op.size;
        }
        expected += test::describe_region(region);
    }
    writer->finish();
    writer->close();
    const std::vector<std::uint64_t> records = writer->symbol_record_starts();

    {
        const mapped_file_t functions = mapped_file_open(dir() / "functions.bin", CORLITH_SOURCE_LOCATION);
        const mapped_file_t opcodes = map_image_metadata_file(dir() / "opcodes.bin");
        // Reads the file plainly, field by field, before the decoder is tried. If this fails as
        // well, the trouble lies in what was written or expected and not in the handling of
        // repeated records.
        EXPECT_EQ(test::describe_regions_field_by_field(functions.contents(), opcodes.contents()), expected);
    }
    // The first record is left out since the first part begins there, which puts each function in
    // a part of its own. A record at the start of a part has no earlier opcode to repeat.
    const std::vector<std::uint64_t> every(records.begin() + 1, records.end());
    for (const std::vector<std::uint64_t>& starts : {std::vector<std::uint64_t>{}, every}) {
        SCOPED_TRACE(starts.size());
        const auto map = decode(starts);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(test::describe_regions(*map), expected);
    }
}

// The index file: written for a large file only, read back for the file it
// was made for, and refused when it is for another size or malformed.
TEST_F(image_metadata_parts, the_index_file_is_a_hint_for_its_own_file) {
    // Made-up record starts, 100 bytes apart: no functions.bin is written, since the index
    // functions are given only the directory, the starts and the file size. The size comes to 21 +
    // 100000 * 100 = 10000021 bytes, enough for an index to be written.
    std::vector<std::uint64_t> records;
    for (std::uint64_t i = 0; i < 100000; ++i) {
        records.push_back(21 + i * 100);
    }
    const std::uint64_t size = 21 + records.size() * 100;
    ASSERT_GE(size, min_indexed_functions_size);
    write_symbol_index(dir(), records, size);
    const std::vector<std::uint64_t> starts = read_symbol_index(dir(), size);
    // One less than the number of parts, because the first part needs no start. The index keeps a
    // selection of the 100000 starts, and each one kept must be a real record start in ascending
    // order.
    ASSERT_EQ(starts.size(), max_symbol_index_parts - 1);
    EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
    for (const std::uint64_t start : starts) {
        EXPECT_TRUE(std::binary_search(records.begin(), records.end(), start)) << start;
    }
    // The index is tied to the size of the file it was made for. One byte of difference is enough
    // to drop it, and dropping it means an empty list and not an error.
    EXPECT_TRUE(read_symbol_index(dir(), size + 1).empty());
    // Malformed files.
    std::ifstream in(dir() / symbol_index_file_name, std::ios::binary);
    const std::string good{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    ASSERT_FALSE(good.empty());
    // Each text is the valid file with one thing wrong, apart from the empty one. All must read as
    // no starts at all, which makes the decoder go through the file in one piece.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"empty", ""},
        {"cut", good.substr(0, good.size() - 3)},
        {"longer", good + std::string(8, '\0')},
        {"other magic", "X" + good.substr(1)},
    };
    for (const auto& [name, text] : bad) {
        SCOPED_TRACE(name);
        test::write_text(dir() / symbol_index_file_name, text);
        EXPECT_TRUE(read_symbol_index(dir(), size).empty());
    }
    // A small file gets none.
    std::filesystem::remove(dir() / symbol_index_file_name);
    write_symbol_index(dir(), {21, 121}, min_indexed_functions_size - 1);
    EXPECT_FALSE(std::filesystem::exists(dir() / symbol_index_file_name));
}

// Stands in for the constant image maps: it answers for the kernel uid and gives null for others.
// It does not own the map, so the map must outlive it.
class fixed_const_image_map_t final : public const_image_map_lookup_t {
public:
    explicit fixed_const_image_map_t(const function_record_map_t* kernel) : kernel_(kernel) {}
    const function_record_map_t* find_function_record_map(image_instance_uid_t uid) const override {
        return uid == image_instance_uid_t::kernel ? kernel_ : nullptr;
    }

private:
    const function_record_map_t* kernel_;
};

TEST(loaded_function_record_maps, lookups_by_uid) {
    image_map_mutable_state_t state;
    auto jit = make_empty_function_record_map(image_instance_uid_t::jitdump, "jit", std::nullopt);
    // Taken before the map is moved into the state. Moving the unique pointer leaves the map
    // itself where it is, so the address stays valid for as long as the state holds it.
    const function_record_map_t* jit_map = jit.get();
    // The key is the numeric uid; the jitdump image is found under 2.
    state.function_record_maps.emplace(2, std::move(jit));
    EXPECT_EQ(find_loaded_function_record_map(state, image_instance_uid_t::jitdump), jit_map);
    EXPECT_EQ(find_loaded_function_record_map(state, image_instance_uid_t::kernel), nullptr);

    const auto kernel = make_empty_function_record_map(image_instance_uid_t::kernel, "kernel", std::nullopt);
    const fixed_const_image_map_t const_map(kernel.get());
    // The entry under 0 is a trap: if uid 0 were looked up here, the check for the unknown image
    // would get `jit_map` and not null. The kernel is left out, so its map can only come from
    // `const_map`.
    const std::unordered_map<std::uint64_t, const function_record_map_t*> side = {{0, jit_map}, {2, jit_map}};
    EXPECT_EQ(find_function_record_map_for_image(side, const_map, image_instance_uid_t::kernel), kernel.get());
    EXPECT_EQ(find_function_record_map_for_image(side, const_map, image_instance_uid_t::jitdump), jit_map);
    // Uid 0 never reaches the side map.
    EXPECT_EQ(find_function_record_map_for_image(side, const_map, image_instance_uid_t::unknown), nullptr);
    // A uid that neither source knows gives null, so callers have to check the result.
    EXPECT_EQ(find_function_record_map_for_image(side, const_map, static_cast<image_instance_uid_t>(9)), nullptr);
}

}  // namespace
}  // namespace corlith::analysis::images
