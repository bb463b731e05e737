#pragma once

// The records of one image's metadata store ("functions.bin" and
// "opcodes.bin") as the writer takes and the reader gives them.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/types/build_id.h"

namespace corlith::analysis::images {

/// Uid of an image of a capture.
enum class image_instance_uid_t : std::uint64_t {
    unknown = 0,
    kernel = 1,
    jitdump = 2,
    first_free_uid = 3,
};

/// Uid of a symbol within its image: its 1-based position in "functions.bin".
enum class symbol_uid_t : std::uint64_t { unknown_symbol = 0 };

/// Uid of an inlined subroutine of an image ("inlines.xml"); 0 = not inlined.
enum class inlined_subroutine_uid_t : std::uint64_t { unknown_name = 0 };

/// Index of an instruction slot of an image.
using instruction_slot_index_t = std::uint64_t;
/// A byte position or length inside a symbol or a region.
using symbol_pos_t = std::uint64_t;
/// A byte offset inside "opcodes.bin".
using symbol_offset_t = std::uint64_t;
/// The length of one instruction in bytes.
using instruction_size_t = std::uint64_t;

/// The architecture of an image.
enum class basic_architecture_t : std::int32_t { other = 0, aarch32 = 1, aarch64 = 2, x86_64 = 3 };

/// The instruction set of a region of a symbol.
enum class instruction_family_t : std::uint8_t { unknown = 0, data = 1, a32 = 2, a64 = 3, t32 = 4 };

/// Bytes per instruction slot of `family`: 1 for unknown and data, 4 for a32
/// and a64, 2 for t32. Any other value fails "Invalid family".
[[nodiscard]] inline std::uint64_t instruction_slot_size(instruction_family_t family) {
    switch (family) {
        case instruction_family_t::unknown:
        case instruction_family_t::data:
            return 1;
        case instruction_family_t::a32:
        case instruction_family_t::a64:
            return 4;
        case instruction_family_t::t32:
            return 2;
    }
    CORLITH_FAIL("Invalid family");
}

/// The number of instruction slots in `size` bytes of `family`.
[[nodiscard]] inline std::uint64_t instruction_slot_count(instruction_family_t family, std::uint64_t size) {
    return size / instruction_slot_size(family);
}

/// Where a register or the caller's frame address is found.
struct frame_location_t {
    enum class type_t : std::uint8_t {
        unsupported = 0,
        same_value = 1,
        saved_in_frame_record = 2,
        saved_at_cfa_offset = 3,
        register_plus_offset = 4,
    };

    std::int64_t value = 0;
    std::uint32_t reg = 0;
    type_t type = type_t::unsupported;

    friend bool operator==(const frame_location_t&, const frame_location_t&) = default;
};

/// The canonical frame address, frame pointer and return address locations
/// of one instruction.
struct frame_locations_t {
    frame_location_t cfa;
    frame_location_t frame_pointer;
    frame_location_t return_address;

    friend bool operator==(const frame_locations_t&, const frame_locations_t&) = default;
};

/// A line of a source file; uid 0 is no file, line 0 no line.
struct source_line_t {
    std::uint64_t source_file_uid = 0;
    std::uint32_t line_no = 0;

    friend bool operator==(const source_line_t&, const source_line_t&) = default;
};

/// The header record of "functions.bin".
struct image_metadata_header_t {
    basic_architecture_t architecture = basic_architecture_t::other;
    std::uint64_t image_hash = 0;
    std::uint64_t debug_file_hash = 0;
    std::string target_triple;
    std::string target_features;
    std::uint64_t container_offset = 0;
    std::uint64_t image_size = 0;
    build_id_t build_id;
    bool absolute_addresses = false;
    bool debug_contexts_parsed = false;

    friend bool operator==(const image_metadata_header_t&, const image_metadata_header_t&) = default;
};

/// A symbol's name and its display (demangled) form.
struct symbol_names_t {
    std::string name;
    std::string unmangled_name;

    friend bool operator==(const symbol_names_t&, const symbol_names_t&) = default;
};

/// One symbol as the writer takes it.
struct image_symbol_t {
    std::uint64_t file_offset = 0;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint64_t stack_frame_size = 0;
    symbol_names_t names;
    std::vector<symbol_names_t> aliases;
    std::optional<source_line_t> source_line_mapping;

    friend bool operator==(const image_symbol_t&, const image_symbol_t&) = default;
};

/// One opcode record: its place in the region and, when `has_properties`, what
/// the analysis found about it.
struct opcode_properties_t {
    symbol_pos_t pos = 0;
    instruction_size_t size = 0;
    source_line_t source;
    source_line_t inline_location;
    std::uint64_t inlined_subroutine_uid = 0;
    frame_locations_t frame_locations;
    bool has_properties = false;

    friend bool operator==(const opcode_properties_t&, const opcode_properties_t&) = default;
};

/// The version of "functions.bin" this code reads and writes.
inline constexpr std::uint32_t image_metadata_version = 5;

/// The first four bytes of "opcodes.bin".
inline constexpr std::array<std::uint8_t, 4> file_opcode_reader_writer_header = {1, 0, 0, 0};

// Debug text forms, used in log and check messages.

/// "unknown", "kernel", "jitdump" or the number.
std::ostream& operator<<(std::ostream& out, image_instance_uid_t uid);
/// "{ source_file_uid=<uid or <no-source>>, line_no=<line> }".
std::ostream& operator<<(std::ostream& out, const source_line_t& line);
/// "{ name=..., unmangled_name=... }".
std::ostream& operator<<(std::ostream& out, const symbol_names_t& names);
/// "[" pairs separated by ", " "]".
std::ostream& operator<<(std::ostream& out, const std::vector<symbol_names_t>& names);
/// "{ file_offset=0x%08llx, address=0x%016llx, size=..., ... }".
std::ostream& operator<<(std::ostream& out, const image_symbol_t& symbol);

/// Writes a uid that may be unset: the number, or "unknown" for 0.
void write_optional_uid(std::ostream& out, std::uint64_t uid);
/// Writes "0x%016llx".
void write_hex64(std::ostream& out, std::uint64_t value);

}  // namespace corlith::analysis::images
