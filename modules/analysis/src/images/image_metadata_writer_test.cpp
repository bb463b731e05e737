/*
 * Checks the image metadata writer by comparing its two files, functions.bin with the records and
 * opcodes.bin with the code, to expected bytes or by decoding them again. A test opens a writer in
 * a scratch folder, begins a symbol with its code, begins regions, adds opcodes, then calls finish
 * and close before reading the files. Code offsets in symbol records count from the start of
 * opcodes.bin, including its 4-byte prefix. Fragments take the same symbol, region and opcode
 * calls and are appended where the writer's code ends. The last tests look up ranges through a
 * cursor that is carried between calls.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "analysis/images/image_metadata_codec.h"
#include "image_metadata_test_support.h"

namespace corlith::analysis::images {
namespace {

using test::bytes_t;
using ::testing::HasSubstr;

// Both file paths derive from one scratch folder, so a second open() in the same test targets the
// same two files. Tests that compare two writers therefore read the first result before they open
// the second.
class image_metadata_writer : public ::testing::Test {
protected:
    std::shared_ptr<image_metadata_writer_t> open() {
        return open_image_metadata_writer(functions(), opcodes(), test::example_header());
    }
    std::filesystem::path functions() const { return scratch.path() / "functions.bin"; }
    std::filesystem::path opcodes() const { return scratch.path() / "opcodes.bin"; }
    // The bytes after the version, header and symbol record.
    bytes_t records_after_symbol() const {
        const bytes_t all = test::read_bytes(functions());
        // Skips 1 + 20 + 21 = 42 bytes. This fits only a file whose first symbol record is 21
        // bytes long, as the example's is; a record of another length would shift the start.
        return bytes_t(all.begin() + 1 + 20 + 21, all.end());
    }

    test::scratch_t scratch;
};

TEST_F(image_metadata_writer, worked_example_is_byte_exact) {
    test::write_example(scratch.path());
    EXPECT_EQ(test::read_bytes(functions()), test::example_functions_bin());
    // The code file begins with this 4-byte prefix, so the first symbol's code lies at offset 4.
    bytes_t expected_opcodes = {1, 0, 0, 0};
    expected_opcodes.insert(expected_opcodes.end(), test::example_code.begin(), test::example_code.end());
    EXPECT_EQ(test::read_bytes(opcodes()), expected_opcodes);
}

TEST_F(image_metadata_writer, data_region_adds_region_and_size_only_record) {
    test::write_example(scratch.path(), true);
    bytes_t expected = test::example_functions_bin();
    // The symbol record starts at byte 21, after version and header, and its size is at byte 4 of
    // the record.
    expected[1 + 20 + 4] = 0x0C;  // symbol size 12
    // Region size 4 and family 1 come first, then the record for a region without opcodes: a 1
    // that marks it as size-only, and the size 4.
    expected.insert(expected.end(), {0x04, 0x01, 0x01, 0x04});
    EXPECT_EQ(test::read_bytes(functions()), expected);
    // 4 prefix bytes plus 12 bytes of code.
    EXPECT_EQ(test::read_bytes(opcodes()).size(), 16U);
}

TEST_F(image_metadata_writer, finish_right_after_open_leaves_version_and_header) {
    auto writer = open();
    writer->finish();
    writer->close();
    const bytes_t expected = test::example_functions_bin();
    // 1 version byte and 20 header bytes make 21; with no symbol begun, finish adds nothing to
    // either file.
    EXPECT_EQ(test::read_bytes(functions()), bytes_t(expected.begin(), expected.begin() + 21));
    EXPECT_EQ(test::read_bytes(opcodes()), bytes_t({1, 0, 0, 0}));
}

TEST_F(image_metadata_writer, empty_unknown_region_becomes_one_size_only_record) {
    auto writer = open();
    // The two regions, 8 and 4 bytes, must add up to the symbol's 12.
    writer->begin_symbol(test::example_symbol(12), bytes_t(12, 0));
    writer->begin_region(instruction_family_t::unknown, 8);
    // Beginning this region closes the unknown one. That one has no opcodes, so its size-only
    // record 01 08 lands between the two region headers in the expected bytes.
    writer->begin_region(instruction_family_t::a64, 4);
    writer->add_opcode(test::a64_opcode(0, 3));
    writer->finish();
    writer->close();
    EXPECT_EQ(records_after_symbol(),
              bytes_t({0x08, 0x00, 0x01, 0x08, 0x04, 0x03, 0x00, 0x04, 0x01, 0x03, 0, 0, 0, 0, 0, 0}));
}

TEST_F(image_metadata_writer, symbol_of_size_zero_needs_no_region) {
    auto writer = open();
    writer->begin_symbol(test::example_symbol(0), {});
    // Beginning the second symbol checks that the first is filled. With size 0 it already is,
    // since 0 bytes are covered and 0 are needed.
    writer->begin_symbol(test::example_symbol(4), bytes_t(4, 0xAA));
    writer->begin_region(instruction_family_t::data, 4);
    writer->finish();
    writer->close();
    const bytes_t all = test::read_bytes(functions());
    // Both symbols' opcodes_offset is 4: the first has no bytes.
    EXPECT_EQ(all[1 + 20 + 20], 0x04);
    // The second symbol's code follows the prefix directly, as the empty symbol took no room.
    EXPECT_EQ(test::read_bytes(opcodes()), bytes_t({1, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}));
}

TEST_F(image_metadata_writer, zero_code_given_by_length_writes_what_zero_bytes_write) {
    // Runs the same three symbols through a writer and returns the contents of both files. They
    // are read before returning because the next call writes to the same paths.
    const auto write = [this](bool by_length) {
        auto writer = open();
        // The sizes mix short and long runs, and 3 is not a multiple of 4. Unknown regions are
        // used because they may stay without opcodes at any of these sizes.
        for (const std::uint64_t size : {12U, 5000U, 3U}) {
            if (by_length) {
                writer->begin_symbol(test::example_symbol(size), zero_code_bytes_t(size));
            } else {
                writer->begin_symbol(test::example_symbol(size), bytes_t(size, 0));
            }
            writer->begin_region(instruction_family_t::unknown, size);
        }
        writer->finish();
        writer->close();
        return std::make_pair(test::read_bytes(functions()), test::read_bytes(opcodes()));
    };
    const auto bytes = write(false);
    const auto lengths = write(true);
    EXPECT_EQ(lengths.first, bytes.first);
    EXPECT_EQ(lengths.second, bytes.second);
    // Guards against both variants agreeing on too little code: 4 + 12 + 5000 + 3 = 5019 bytes.
    EXPECT_EQ(lengths.second.size(), 4U + 12 + 5000 + 3);
    // The length must be the symbol's size, as the bytes must.
    auto writer = open();
    EXPECT_THROW(writer->begin_symbol(test::example_symbol(8), zero_code_bytes_t(4)), std::exception);
}

// Each case drives a new writer into one broken rule and looks for part of the assertion text.
// Apart from the last, these texts are the checked conditions as spelled in the writer, so
// rewording a condition there means updating the case here.
TEST_F(image_metadata_writer, consistency_checks) {
    struct case_t {
        const char* name;
        std::function<void(image_metadata_writer_t&)> steps;
        const char* failure;
    };
    const std::vector<case_t> cases = {
        {"region not filled before next symbol",
         [](image_metadata_writer_t& w) {
             w.begin_symbol(test::example_symbol(8), bytes_t(8, 0));
             w.begin_region(instruction_family_t::a64, 8);
             w.add_opcode(test::a64_opcode(0, 3));
             // Only 4 of the region's 8 bytes have an opcode. The exception for empty regions does
             // not help, as it needs a covered length of 0.
             w.begin_symbol(test::example_symbol(0), {});
         },
         "(cumulative_opcode_end_pos_in_region == current_region_size) || (current_region_can_be_empty && "
         "(cumulative_opcode_end_pos_in_region == symbol_pos_t {0}))"},
        {"opcode after a data region",
         [](image_metadata_writer_t& w) {
             w.begin_symbol(test::example_symbol(4), bytes_t(4, 0));
             w.begin_region(instruction_family_t::data, 4);
             // A data region counts as filled once begun, so its end is already 4 and another
             // 4-byte opcode would reach 8 in a region of 4.
             w.add_opcode(test::a64_opcode(0, 3));
         },
         "(cumulative_opcode_end_pos_in_region + properties.size) <= current_region_size"},
        {"skipped position",
         [](image_metadata_writer_t& w) {
             w.begin_symbol(test::example_symbol(8), bytes_t(8, 0));
             w.begin_region(instruction_family_t::a64, 8);
             // Opcodes must follow each other without gaps; the first one has to be at 0, not 4.
             w.add_opcode(test::a64_opcode(4, 3));
         },
         "cumulative_opcode_end_pos_in_region == properties.pos"},
        {"region past the symbol",
         [](image_metadata_writer_t& w) {
             w.begin_symbol(test::example_symbol(8), bytes_t(8, 0));
             w.begin_region(instruction_family_t::a64, 4);
             w.add_opcode(test::a64_opcode(0, 3));
             // A plain 64-bit sum of 4 and this size would wrap to 3 and pass as being within 8.
             // The case shows that the check also catches a sum that overflows.
             w.begin_region(instruction_family_t::a64, ~std::uint64_t{0});
         },
         "(cumulative_region_end_pos_in_symbol + size) <= current_symbol_size"},
        {"byte count differs from size",
         [](image_metadata_writer_t& w) { w.begin_symbol(test::example_symbol(8), bytes_t(4, 0)); },
         "bytes.size() == to_underlying_type(symbol.size)"},
        {"symbol not filled at finish",
         [](image_metadata_writer_t& w) {
             w.begin_symbol(test::example_symbol(8), bytes_t(8, 0));
             w.begin_region(instruction_family_t::unknown, 4);
             // The unknown region may be empty, so the region check passes and the symbol check
             // fails with 4 of 8 bytes covered.
             w.finish();
         },
         "cumulative_region_end_pos_in_symbol == current_symbol_size"},
        {"unknown frame location type",
         [](image_metadata_writer_t& w) {
             w.begin_symbol(test::example_symbol(4), bytes_t(4, 0));
             w.begin_region(instruction_family_t::a64, 4);
             auto op = test::a64_opcode(0, 3);
             // 5 is cast in as a frame location type the writer has no encoding for; it must raise
             // an assertion and not be stored.
             op.frame_locations.cfa.type = static_cast<frame_location_t::type_t>(5);
             w.add_opcode(op);
         },
         "Unexpected frame_location_t::type_t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A writer stopped by an assertion is in the middle of a symbol, so it is not used for the
        // next case.
        auto writer = open();
        EXPECT_THAT(test::assertion_text([&] { c.steps(*writer); }), HasSubstr(c.failure));
    }
}

TEST_F(image_metadata_writer, frame_locations_and_large_values_round_trip) {
    auto writer = open();
    image_symbol_t symbol = test::example_symbol(4);
    // Wraps to 0xFFFFFFFFFFFFF000, an address with its top bit set, which needs the full 64 bits.
    symbol.address = 0 - std::uint64_t{4096};
    symbol.aliases = {{"alias", "alias()"}};
    // The missing source mapping and the alias take the optional parts of the symbol record
    // through the round trip.
    symbol.source_line_mapping.reset();
    writer->begin_symbol(symbol, bytes_t(4, 0));
    writer->begin_region(instruction_family_t::a64, 4);
    auto op = test::a64_opcode(0, 0xFFFFFFFF);
    op.inlined_subroutine_uid = 1;
    op.frame_locations.cfa = {-16, 0, frame_location_t::type_t::saved_in_frame_record};
    // The lowest 64-bit value has no positive counterpart, so an encoding that simply negates it
    // would overflow.
    op.frame_locations.frame_pointer = {std::numeric_limits<std::int64_t>::min(), 0,
                                        frame_location_t::type_t::saved_at_cfa_offset};
    op.frame_locations.return_address = {24, 0xFFFFFFFF, frame_location_t::type_t::register_plus_offset};
    writer->add_opcode(op);
    writer->finish();
    writer->close();

    const bytes_t all = test::read_bytes(functions());
    // Decoding follows the order of writing: header, symbol, region, opcode. Each unpack call
    // moves the cursor on, so these calls cannot be swapped.
    metadata_cursor_t cursor(all);
    EXPECT_EQ(open_image_metadata_stream(cursor), test::example_header());
    const stored_symbol_t stored = unpack_image_symbol(cursor);
    EXPECT_EQ(stored.symbol, symbol);
    EXPECT_EQ(stored.opcodes_offset, 4U);
    const stored_region_t region = unpack_region(cursor);
    EXPECT_EQ(region.size, 4U);
    EXPECT_EQ(region.family, instruction_family_t::a64);
    // An opcode's position comes from the caller, which keeps the running sum of opcode sizes in
    // the region; the first one is at 0.
    EXPECT_EQ(unpack_opcode(cursor, 0), op);
    // Leftover bytes would mean that the writer stored something the readers do not take.
    EXPECT_TRUE(cursor.at_end());
}

// Fragments and the large write buffer.

/// The events of one symbol given to a writer; `index` varies sizes, names
/// and families so that consecutive symbols differ. With `lasting`, code
/// bytes are kept there and given as bytes that outlast the writing.
void write_numbered_symbol(image_metadata_writer_t& writer, std::size_t index,
                           std::deque<bytes_t>* lasting = nullptr) {
    // In the copied case the code dies when this lambda returns, so the writer must not refer to
    // it later. In the lasting case it moves into the deque, which keeps references to its earlier
    // elements valid while it grows at the end.
    const auto begin_code = [&](const image_symbol_t& symbol, bytes_t code) {
        if (lasting == nullptr) {
            writer.begin_symbol(symbol, code);
        } else {
            writer.begin_symbol(symbol, lasting_code_bytes_t(lasting->emplace_back(std::move(code))));
        }
    };
    // Gives 16, 20, 24, 28 or 32 bytes, so index 7 gives 16 + 4 * 2 = 24. Sizes repeat every 5
    // symbols, aliases every 3 and region kinds every 4, so a combination returns only after 60.
    image_symbol_t symbol = test::example_symbol(16 + 4 * (index % 5));
    symbol.address = 0x1000 + 0x100 * index;
    symbol.file_offset = symbol.address;
    symbol.names = {"f" + std::to_string(index), "f" + std::to_string(index) + "()"};
    if (index % 3 == 0) {
        symbol.aliases = {{"alias" + std::to_string(index), "alias()"}};
    }
    const std::uint64_t size = symbol.size;
    switch (index % 4) {
        case 0: {
            // Zero code, one data region.
            writer.begin_symbol(symbol, zero_code_bytes_t(size));
            writer.begin_region(instruction_family_t::data, size);
            break;
        }
        case 1: {
            // An unknown region left without opcodes: a size-only record that
            // is written when the next symbol starts.
            begin_code(symbol, bytes_t(size, static_cast<std::uint8_t>(index)));
            writer.begin_region(instruction_family_t::unknown, size);
            break;
        }
        // Remainders 2 and 3 get real code and one opcode for every 4 bytes. All sizes are
        // multiples of 4, so the opcodes end exactly at the region's end; a size of 24 takes 6 of
        // them.
        default: {
            bytes_t code(size);
            for (std::size_t i = 0; i < code.size(); ++i) {
                // The cast keeps the low 8 bits, so large indexes wrap around and still give a
                // pattern that differs between neighbours.
                code[i] = static_cast<std::uint8_t>(index * 7 + i);
            }
            begin_code(symbol, std::move(code));
            writer.begin_region(instruction_family_t::a64, size);
            for (symbol_pos_t pos = 0; pos < size; pos += 4) {
                writer.add_opcode(test::a64_opcode(pos, static_cast<std::uint32_t>(index + pos)));
            }
            break;
        }
    }
}

TEST_F(image_metadata_writer, fragments_appended_in_order_give_the_bytes_of_one_writer) {
    constexpr std::size_t symbols = 23;
    {
        // The reference output comes from one writer that gets all symbols directly. The scope
        // ends before the fragment runs reopen the same files.
        auto writer = open();
        for (std::size_t i = 0; i < symbols; ++i) {
            write_numbered_symbol(*writer, i);
        }
        writer->finish();
        writer->close();
    }
    const bytes_t expected_functions = test::read_bytes(functions());
    const bytes_t expected_opcodes = test::read_bytes(opcodes());

    // Fragments of 1, 2, 3 and 7 symbols, after symbols written directly.
    for (const std::size_t per_fragment : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
        SCOPED_TRACE(per_fragment);
        auto writer = open();
        write_numbered_symbol(*writer, 0);
        write_numbered_symbol(*writer, 1);
        std::size_t next = 2;
        while (next < symbols) {
            // The start offset is taken from the writer at this moment, so a fragment can be made
            // only after the one before it has been appended.
            auto fragment = image_metadata_writer_t::make_fragment(writer->opcodes_end());
            // The last fragment may be shorter: 21 symbols remain after the first two, so
            // fragments of 2 end with one of a single symbol.
            for (std::size_t i = 0; i < per_fragment && next < symbols; ++i) {
                write_numbered_symbol(*fragment, next++);
            }
            // Finishing closes a region that is still open. If the last symbol is one of the
            // unknown kind, such as index 5, its size-only record is written now, as no next
            // symbol in this fragment would trigger it.
            fragment->finish();
            writer->append_fragment(*fragment);
        }
        writer->finish();
        writer->close();
        EXPECT_EQ(test::read_bytes(functions()), expected_functions);
        EXPECT_EQ(test::read_bytes(opcodes()), expected_opcodes);
    }
}

TEST_F(image_metadata_writer, fragments_on_reused_storage_give_the_bytes_of_one_writer) {
    // Fragments of many symbols (records and code past the size the pages
    // of the storage are mapped from) and of few, in turns, so that a small
    // fragment reuses the storage of a large one; one fragment is dropped
    // unappended and its storage reused too.
    const std::vector<std::size_t> sizes = {3000, 2, 5, 2500, 1, 3000, 4, 7};
    // The total is 8519 symbols. Three go to the writer directly, so the last fragment gets only 4
    // instead of 7, which the bound on next takes care of.
    const std::size_t symbols = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
    std::vector<std::uint64_t> expected_starts;
    {
        auto writer = open();
        for (std::size_t i = 0; i < symbols; ++i) {
            write_numbered_symbol(*writer, i);
        }
        writer->finish();
        writer->close();
        // Record starts are compared too, since a fragment's own positions have to be shifted to
        // where its records land in the whole file.
        expected_starts = writer->symbol_record_starts();
    }
    const bytes_t expected_functions = test::read_bytes(functions());
    const bytes_t expected_opcodes = test::read_bytes(opcodes());

    // Every other fragment (mixed with copied code), and the symbols given to
    // the writer itself, take code bytes that outlast the writing; the test
    // changes those once the writing is done.
    fragment_storage_pool_t pool;
    // Must outlive the writer's use of the code, up to close; a deque lets later symbols be added
    // without moving the earlier ones.
    std::deque<bytes_t> lasting;
    auto writer = open();
    write_numbered_symbol(*writer, 0, &lasting);
    write_numbered_symbol(*writer, 1, &lasting);
    write_numbered_symbol(*writer, 2, &lasting);
    std::size_t next = 3;
    bool lasting_code = false;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        lasting_code = !lasting_code;
        // Happens once, just before the fragment of 4. The dropped fragment does not advance next,
        // so whatever it leaves in the reused storage would show up as a difference in the files.
        if (size == 4) {
            auto dropped = image_metadata_writer_t::make_fragment(writer->opcodes_end(), pool);
            for (std::size_t i = 0; i < 1000; ++i) {
                write_numbered_symbol(*dropped, next + i);
            }
            image_metadata_writer_t::recycle_fragment(std::move(dropped), pool);
        }
        const std::size_t kept_before = pool.kept();
        auto fragment = image_metadata_writer_t::make_fragment(writer->opcodes_end(), pool);
        // Making a fragment takes one kept storage out of the pool if there is one. The first
        // fragment finds the pool empty and the count stays 0.
        EXPECT_EQ(pool.kept(), kept_before == 0 ? 0 : kept_before - 1);
        for (std::size_t i = 0; i < size && next < symbols; ++i) {
            // Copied and lasting code in one fragment, in turns.
            write_numbered_symbol(*fragment, next++, lasting_code && i % 3 != 0 ? &lasting : nullptr);
        }
        fragment->finish();
        writer->append_fragment(*fragment);
        // Only after the append may the storage go back, because the next fragment will overwrite
        // it.
        image_metadata_writer_t::recycle_fragment(std::move(fragment), pool);
        // One storage circulates through all the rounds, the dropped fragment included; 2 would
        // mean that a fragment had not reused it.
        EXPECT_EQ(pool.kept(), 1U);
    }
    writer->finish();
    writer->close();
    for (bytes_t& code : lasting) {
        // The bytes may change only now that the writer is closed. The files are read afterwards
        // and must still hold the old code.
        std::fill(code.begin(), code.end(), 0xee);
    }
    EXPECT_EQ(next, symbols);
    EXPECT_EQ(writer->symbol_record_starts(), expected_starts);
    EXPECT_EQ(test::read_bytes(functions()), expected_functions);
    EXPECT_EQ(test::read_bytes(opcodes()), expected_opcodes);
    // Makes sure that the sizes above are large enough to reach mapped pages; if that threshold
    // grows, they have to grow too.
    EXPECT_GT(expected_functions.size(), page_allocator_t<std::uint8_t>::mapped_from * 2);
}

TEST_F(image_metadata_writer, fragment_must_begin_where_the_code_ends_and_be_finished) {
    auto writer = open();
    write_numbered_symbol(*writer, 2);
    {
        // One byte beyond the writer's code end. The fragment is complete and finished, so the
        // start offset is the only thing to object to.
        auto fragment = image_metadata_writer_t::make_fragment(writer->opcodes_end() + 1);
        write_numbered_symbol(*fragment, 3);
        fragment->finish();
        EXPECT_THAT(test::assertion_text([&] { writer->append_fragment(*fragment); }),
                    HasSubstr("fragment begins at opcodes_end"));
    }
    {
        auto fragment = image_metadata_writer_t::make_fragment(writer->opcodes_end());
        fragment->begin_symbol(test::example_symbol(8), bytes_t(8, 0));
        // Here the start offset is right, but finish is never called and the region is empty, so
        // the append has to be refused for that reason.
        fragment->begin_region(instruction_family_t::a64, 4);
        EXPECT_THAT(test::assertion_text([&] { writer->append_fragment(*fragment); }),
                    HasSubstr("fragment is finished"));
    }
}

TEST_F(image_metadata_writer, records_and_code_beyond_the_write_buffer_round_trip) {
    // More than the buffer in one symbol's code and in many small records,
    // so that pieces go through the buffer and past it.
    const std::uint64_t large = image_metadata_write_buffer_size * 2 + 12;
    bytes_t code(large);
    for (std::size_t i = 0; i < code.size(); ++i) {
        // 13 is odd, so all 256 byte values occur before the pattern repeats, and code shifted by
        // a few bytes is noticed.
        code[i] = static_cast<std::uint8_t>(i * 13);
    }
    constexpr std::size_t small_symbols = 40000;
    {
        auto writer = open();
        image_symbol_t big = test::example_symbol(large);
        writer->begin_symbol(big, code);
        writer->begin_region(instruction_family_t::unknown, large);
        for (std::size_t i = 0; i < small_symbols; ++i) {
            write_numbered_symbol(*writer, i);
        }
        image_symbol_t zeros = test::example_symbol(large);
        writer->begin_symbol(zeros, zero_code_bytes_t(large));
        writer->begin_region(instruction_family_t::unknown, large);
        writer->finish();
        writer->close();
    }
    const bytes_t all = test::read_bytes(functions());
    // Without this, the small records might all fit in the buffer and the test would not show that
    // they pass through it.
    ASSERT_GT(all.size(), image_metadata_write_buffer_size);
    metadata_cursor_t cursor(all);
    EXPECT_EQ(open_image_metadata_stream(cursor), test::example_header());
    const bytes_t code_file = test::read_bytes(opcodes());
    std::vector<stored_symbol_t> stored;
    while (!cursor.at_end()) {
        stored.push_back(unpack_image_symbol(cursor));
        // Its regions, each with its opcodes.
        std::uint64_t covered = 0;
        // Regions carry no count, so they are read until their sizes add up to the symbol's size.
        // Within a region the opcodes are read the same way, where a size-only record covers the
        // whole region in one step.
        while (covered < stored.back().symbol.size) {
            const stored_region_t region = unpack_region(cursor);
            std::uint64_t pos = 0;
            while (pos < region.size) {
                pos += unpack_opcode(cursor, pos).size;
            }
            covered += region.size;
        }
    }
    // Stops the test here if the count is wrong, since the checks below index into the list.
    ASSERT_EQ(stored.size(), small_symbols + 2);
    const stored_symbol_t& first = stored.front();
    const stored_symbol_t& last = stored.back();
    ASSERT_EQ(first.symbol.size, large);
    EXPECT_EQ(bytes_t(code_file.begin() + static_cast<std::ptrdiff_t>(first.opcodes_offset),
                      code_file.begin() + static_cast<std::ptrdiff_t>(first.opcodes_offset + large)),
              code);
    EXPECT_EQ(stored[1].symbol.names.name, "f0");
    // The big symbol is at index 0, so numbered symbol i is at i + 1 and the last one, 39999, at
    // 40000.
    EXPECT_EQ(stored[small_symbols].symbol.names.name, "f" + std::to_string(small_symbols - 1));
    EXPECT_EQ(last.symbol.size, large);
    // The last zeros must count in the file's length, even if they were never written as bytes.
    EXPECT_EQ(code_file.size(), last.opcodes_offset + large);
    EXPECT_TRUE(std::all_of(code_file.end() - static_cast<std::ptrdiff_t>(large), code_file.end(),
                            [](std::uint8_t b) { return b == 0; }));
}

TEST_F(image_metadata_writer, writer_dropped_without_close_still_writes_its_buffered_records) {
    auto expected = open();
    write_numbered_symbol(*expected, 2);
    expected->finish();
    expected->close();
    // Read before the second writer opens the same files.
    const bytes_t closed = test::read_bytes(functions());
    {
        auto writer = open();
        write_numbered_symbol(*writer, 2);
        // The records are finished but close is not called; leaving the scope destroys the writer,
        // which has to write out what it still buffers.
        writer->finish();
    }
    EXPECT_EQ(test::read_bytes(functions()), closed);
    // 4 prefix bytes and the 24 bytes of symbol 2, whose size is 16 + 4 * 2.
    EXPECT_EQ(test::read_bytes(opcodes()).size(), 4U + 24U);
}

// Range cursors of the extraction.
struct inline_range_t {
    std::uint64_t start;
    std::uint64_t end;
};

// The payload shows that fields other than start and end come through a lookup unchanged.
struct line_entry_t {
    std::uint64_t start;
    std::uint64_t end;
    int payload;
};

/// Whether files in `folder` keep holes: a file written past a seek takes
/// fewer blocks than its size.
bool keeps_holes(const std::filesystem::path& folder) {
    const std::filesystem::path probe = folder / "hole-probe";
    {
        std::ofstream out(probe, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(16 * image_metadata_write_buffer_size));
        out.put('x');
    }
    struct stat status {};
    // st_blocks counts units of 512 bytes. The file is 16 buffers and 1 byte long, so taking less
    // than one buffer means that the gap has no room of its own. If stat fails the answer is
    // false, and the caller skips its check of the space used.
    const bool holes = ::stat(probe.c_str(), &status) == 0 &&
                       static_cast<std::uint64_t>(status.st_blocks) * 512 < image_metadata_write_buffer_size;
    std::filesystem::remove(probe);
    return holes;
}

// Runs of zero code from many symbols in a row, longer than the write
// buffer, between code and at the end of the file, read back as zeros at
// the places their records give; where the file system keeps holes they take
// no room.
TEST_F(image_metadata_writer, long_runs_of_zero_code_read_back_as_zeros) {
    // The odd 7 bytes keep symbol ends from lining up with pages or the buffer.
    constexpr std::uint64_t symbol_size = 4096 + 7;
    // The division rounds down and the + 1 makes up for it, so a run is longer than three buffers.
    const std::uint64_t run_symbols = image_metadata_write_buffer_size * 3 / symbol_size + 1;
    bytes_t code(300);
    for (std::size_t i = 0; i < code.size(); ++i) {
        // The code begins with 1 and ends with 46 (299 * 7 + 1 = 2094, low 8 bits), so zeros
        // spilling over either end would be seen.
        code[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    struct written_t {
        bool zeros;
        std::uint64_t size;
    };
    std::vector<written_t> order;
    // Gives code, zeros, code, zeros: the first run lies between code and the second ends the
    // file.
    for (int run = 0; run < 2; ++run) {
        order.push_back({false, code.size()});
        for (std::uint64_t i = 0; i < run_symbols; ++i) {
            order.push_back({true, symbol_size});
        }
    }
    {
        auto writer = open();
        std::uint64_t address = 0x1000;
        for (const written_t& item : order) {
            image_symbol_t symbol = test::example_symbol(item.size);
            symbol.address = symbol.file_offset = address;
            address += item.size;
            if (item.zeros) {
                writer->begin_symbol(symbol, zero_code_bytes_t(item.size));
            } else {
                writer->begin_symbol(symbol, code);
            }
            writer->begin_region(instruction_family_t::unknown, item.size);
        }
        writer->finish();
        writer->close();
    }
    const bytes_t all = test::read_bytes(functions());
    metadata_cursor_t cursor(all);
    (void)open_image_metadata_stream(cursor);
    const bytes_t code_file = test::read_bytes(opcodes());
    std::uint64_t expected_end = 4;
    for (const written_t& item : order) {
        ASSERT_FALSE(cursor.at_end());
        const stored_symbol_t stored = unpack_image_symbol(cursor);
        const stored_region_t region = unpack_region(cursor);
        // The region is read to its end only to bring the cursor to the next symbol.
        for (std::uint64_t pos = 0; pos < region.size;) {
            pos += unpack_opcode(cursor, pos).size;
        }
        ASSERT_EQ(stored.symbol.size, item.size);
        // Checked before the iterators are formed, as they must not go past the end of the vector.
        ASSERT_LE(stored.opcodes_offset + item.size, code_file.size());
        const auto begin = code_file.begin() + static_cast<std::ptrdiff_t>(stored.opcodes_offset);
        const bytes_t bytes(begin, begin + static_cast<std::ptrdiff_t>(item.size));
        if (item.zeros) {
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
        } else {
            EXPECT_EQ(bytes, code);
        }
        expected_end = stored.opcodes_offset + item.size;
    }
    EXPECT_TRUE(cursor.at_end());
    // Seeking past the end does not lengthen a file by itself, so a writer that skips zeros must
    // still set the final length.
    EXPECT_EQ(code_file.size(), expected_end) << "the file does not end after the last zeros";
    if (keeps_holes(scratch.path())) {
        struct stat status {};
        ASSERT_EQ(::stat(opcodes().c_str(), &status), 0);
        // Apart from two pieces of 300 bytes the file is zeros, so half its size leaves ample room
        // for partly filled blocks.
        EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, code_file.size() / 2)
            << "the zeros were written out";
    }
}

TEST(range_cursors, inline_ranges_are_found_in_ascending_order) {
    const std::vector<inline_range_t> ranges = {{0, 4}, {4, 12}, {6, 8}, {16, 20}};
    // One cursor serves all the lookups, whose positions rise: 0, 5, 7, 12, 17. At 5 it has moved
    // past {0, 4}, which has ended.
    std::size_t cursor = 0;
    EXPECT_EQ(find_inline_range_at(ranges, cursor, 0), &ranges[0]);
    EXPECT_EQ(find_inline_range_at(ranges, cursor, 5), &ranges[1]);
    EXPECT_EQ(cursor, 1U);
    // The nested range is the last covering one.
    EXPECT_EQ(find_inline_range_at(ranges, cursor, 7), &ranges[2]);
    // Ends are exclusive: 12 is no longer in {4, 12}, and {16, 20} has not begun.
    EXPECT_EQ(find_inline_range_at(ranges, cursor, 12), nullptr);
    EXPECT_EQ(find_inline_range_at(ranges, cursor, 17), &ranges[3]);
    EXPECT_EQ(cursor, 3U);
    const std::vector<inline_range_t> none;
    std::size_t empty_cursor = 0;
    EXPECT_EQ(find_inline_range_at(none, empty_cursor, 0), nullptr);
}

TEST(range_cursors, line_entries_are_relative_to_the_base) {
    const std::vector<line_entry_t> entries = {{0x0FF8, 0x1004, 7}, {0x1004, 0x1010, 8}};
    std::size_t cursor = 0;
    // Position 0 means address 0x1000, which the first entry covers. Its start would be -8
    // relative to the base and is cut to 0; its end becomes 0x1004 - 0x1000 = 4.
    const auto first = find_line_entry_at(entries, cursor, 0x1000, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->start, 0U);  // 8 bytes before the base
    EXPECT_EQ(first->end, 4U);
    EXPECT_EQ(first->payload, 7);
    const auto second = find_line_entry_at(entries, cursor, 0x1000, 8);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->start, 4U);
    EXPECT_EQ(second->payload, 8);
    // Position 0x10 is address 0x1010, the exclusive end of the last entry, so nothing is found.
    EXPECT_FALSE(find_line_entry_at(entries, cursor, 0x1000, 0x10).has_value());
}

}  // namespace
}  // namespace corlith::analysis::images
