#pragma once
// Fixtures of the image metadata tests: a scratch directory, whole-file
// reads and writes, the side files a metadata directory needs, and the
// worked example image (one A64 function "main").

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/images/function_record_map.h"
#include "analysis/images/image_metadata.h"
#include "analysis/images/image_metadata_codec.h"
#include "core/filesystem_utils.h"

namespace corlith::analysis::images::test {

using bytes_t = std::vector<std::uint8_t>;

inline bytes_t read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const bytes_t& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

/// The side files of a metadata directory: no inlines, one source file.
inline void write_side_files(const std::filesystem::path& dir, const std::string& warnings_xml = "") {
    write_text(dir / "inlines.xml",
               "<?xml version=\"1.0\"?><inlines version=\"1\"><inline uid=\"1\" name=\"_Z3fooi\" "
               "unmangled_name=\"foo(int)\"/></inlines>");
    write_text(dir / "sources.xml",
               "<?xml version=\"1.0\"?><sources version=\"1\" path=\"/images/a.out\" modified=\"12\">"
               "<source path=\"main.c\" uid=\"1\"/></sources>");
    if (!warnings_xml.empty()) {
        write_text(dir / "warnings.xml", warnings_xml);
    }
}

class scratch_t {
public:
    scratch_t() : dir_(create_temporary_directory("image-metadata-test-%%%%-%%%%-%%%%")) {}
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return dir_.path(); }

private:
    temporary_directory_t dir_;
};

/// The header of the worked example.
inline image_metadata_header_t example_header() {
    image_metadata_header_t header;
    header.architecture = basic_architecture_t::aarch64;
    header.image_hash = 0x1234;
    header.target_triple = "aarch64";
    header.image_size = 0x2000;
    header.debug_contexts_parsed = true;
    return header;
}

inline image_symbol_t example_symbol(std::uint64_t size = 8) {
    image_symbol_t symbol;
    symbol.file_offset = 0x1000;
    symbol.address = 0x1000;
    symbol.size = size;
    symbol.stack_frame_size = 16;
    symbol.names = {"main", "main"};
    symbol.source_line_mapping = source_line_t{1, 3};
    return symbol;
}

/// An A64 opcode with properties at `pos`, attributed to line `line` of file 1.
inline opcode_properties_t a64_opcode(symbol_pos_t pos, std::uint32_t line) {
    opcode_properties_t op;
    op.pos = pos;
    op.size = 4;
    op.source = {1, line};
    op.has_properties = true;
    return op;
}

/// STP x29, x30, [sp, #-16]! and RET as the example's 8 code bytes.
inline const bytes_t example_code = {0xFD, 0x7B, 0xBF, 0xA9, 0xC0, 0x03, 0x5F, 0xD6};

/// The worked example's functions.bin.
inline bytes_t example_functions_bin() {
    return {0x05,
            // header
            0x02, 0xB4, 0x24, 0x00, 0x07, 0x61, 0x61, 0x72, 0x63, 0x68, 0x36, 0x34, 0x00, 0x00, 0x80, 0xC0, 0x00,
            0x00, 0x00, 0x01,
            // symbol
            0x80, 0x20, 0x80, 0x20, 0x08, 0x10, 0x04, 0x6D, 0x61, 0x69, 0x6E, 0x04, 0x6D, 0x61, 0x69, 0x6E, 0x00,
            0x01, 0x01, 0x03, 0x04,
            // region
            0x08, 0x03,
            // opcodes
            0x00, 0x04, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
            0x00, 0x04, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

/// Writes the worked example into `dir` with the writer (8 bytes, or 12 with
/// 4 bytes of data at the end).
inline void write_example(const std::filesystem::path& dir, bool with_data = false) {
    auto writer = open_image_metadata_writer(dir / "functions.bin", dir / "opcodes.bin", example_header());
    bytes_t code = example_code;
    if (with_data) {
        code.insert(code.end(), {0xEF, 0xBE, 0xAD, 0xDE});
    }
    writer->begin_symbol(example_symbol(code.size()), code);
    writer->begin_region(instruction_family_t::a64, 8);
    writer->add_opcode(a64_opcode(0, 3));
    writer->add_opcode(a64_opcode(4, 4));
    if (with_data) {
        writer->begin_region(instruction_family_t::data, 4);
    }
    writer->finish();
    writer->close();
}

/// Every field of `region` and of its spans, as one line of text.
inline std::string describe_region(const function_region_t& region) {
    const auto location = [](std::ostream& out, const frame_location_t& l) {
        out << static_cast<int>(l.type) << ":" << l.reg << ":" << l.value << ",";
    };
    std::ostringstream out;
    out << region.start << "+" << region.size << " f" << static_cast<int>(region.family) << " s" << region.first_slot
        << " n" << region.opcode_count << " |";
    for (const auto& span : region.frame_location_spans) {
        out << " F" << span.pos << "+" << span.size << "=";
        location(out, span.return_address);
    }
    for (const auto& span : region.source_line_spans) {
        out << " S" << span.pos << "+" << span.size << "=" << span.source << "/" << span.inline_location;
    }
    for (const auto& span : region.inline_spans) {
        out << " I" << span.pos << "+" << span.size << "=" << span.inlined_subroutine_uid;
    }
    out << "\n";
    return out.str();
}

/// The regions of a decoded map, in the file order the reader keeps them.
inline std::string describe_regions(const function_record_map_t& map) {
    std::string text;
    for (const function_region_t& region : map.regions()) {
        text += describe_region(region);
    }
    return text;
}

/// The regions of a "functions.bin" worked out record by record with the
/// codec's own field-by-field decoding of every opcode record, the way the
/// reader would take them if it read each one in full. The offsets of the
/// symbol records go to `record_starts` when given.
inline std::string describe_regions_field_by_field(std::span<const std::uint8_t> functions,
                                                   std::span<const std::uint8_t> opcodes,
                                                   std::vector<std::uint64_t>* record_starts = nullptr) {
    metadata_cursor_t cursor(functions);
    (void)open_image_metadata_stream(cursor);
    std::string text;
    while (!cursor.at_end()) {
        if (record_starts != nullptr) {
            record_starts->push_back(functions.size() - cursor.remaining().size());
        }
        const stored_symbol_t stored = unpack_image_symbol(cursor);
        const auto code = opcode_span_at(opcodes, stored.opcodes_offset, stored.symbol.size);
        function_header_footer_t detector;
        std::uint64_t start = 0;
        std::uint64_t first_slot = 0;
        while (start < stored.symbol.size) {
            const stored_region_t stored_region = unpack_region(cursor);
            function_region_t region;
            region.start = start;
            region.size = stored_region.size;
            region.family = stored_region.family;
            region.first_slot = first_slot;
            for (std::uint64_t pos = 0; pos < region.size;) {
                const opcode_properties_t properties = unpack_opcode(cursor, pos);
                add_opcode_to_region(region, detector, properties,
                                     code.subspan(static_cast<std::size_t>(start + pos),
                                                  static_cast<std::size_t>(properties.size)));
                pos += properties.size;
            }
            text += describe_region(region);
            start += region.size;
            first_slot += instruction_slot_count(region.family, region.size);
        }
    }
    return text;
}

/// Runs `f` and returns the text of the assertion failure it raises ("" when
/// it raises none).
template <typename F>
std::string assertion_text(F&& f) {
    try {
        f();
    } catch (const assertion_failure_t& e) {
        return e.what();
    }
    return "";
}

}  // namespace corlith::analysis::images::test
