#pragma once

// The image metadata directory of a capture's jitted code: the functions that
// samples hit, as one image whose functions.bin, opcodes.bin, sources.xml and
// inlines.xml are made from the jitdump records (code bytes, line tables)
// instead of an executable file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/images/function_record_map.h"
#include "analysis/images/image_metadata.h"
#include "jitdump/jitted_code_map.h"

namespace corlith::analysis::images {

/// One entry of a jitdump line table.
struct jit_line_entry_t {
    std::uint64_t address = 0;
    std::uint32_t line = 0;
    /// 0 for code that is not inlined, else the inlined subroutine's uid - 1.
    std::uint32_t discrim = 0;
    std::string file_name;

    friend bool operator==(const jit_line_entry_t&, const jit_line_entry_t&) = default;
};

/// A line table: the address its entries refer to and the entries in
/// ascending address order.
struct jit_line_table_t {
    std::uint64_t code_address = 0;
    std::vector<jit_line_entry_t> entries;
};

/// One jitted function to be written.
struct resolved_jit_symbol_t {
    /// The k-th symbol of the vector has uid k (1, 2, 3 ...).
    std::uint64_t uid = 0;
    /// The first two values of the symbol record (file offset and address of
    /// the function inside the jitted-code image), passed through unchanged.
    std::uint64_t file_offset = 0;
    std::uint64_t address = 0;
    /// The ELF machine of the jitdump that described the code.
    std::uint32_t machine = 0;
    std::string name;
    std::optional<jit_line_table_t> line_table;
    /// For inlined code, the position inside the compiled function itself.
    std::optional<jit_line_table_t> outer_line_table;
    /// The code bytes; they must outlive the write.
    std::span<const std::uint8_t> code;
};

/// The symbol of a jitdump code entry: its debug information becomes the line
/// table, its extra debug information the outer line table. The entry's code
/// bytes are viewed, not copied.
[[nodiscard]] resolved_jit_symbol_t make_resolved_jit_symbol(std::uint64_t uid, std::uint64_t file_offset,
                                                             std::uint64_t address,
                                                             const jitdump::jitted_code_entry_t& entry);

/// Writes the jitted-code image metadata directory `metadata_dir`:
/// "functions.bin" and "opcodes.bin" with `header`, "sources.xml" describing
/// `origin` (which must exist) and "inlines.xml" holding `inlines`. Machines
/// 40 and 183 get one opcode per 4 bytes carrying line and inline
/// information, other machines one region without opcodes. The directory is
/// built beside its final place and appears only when complete; any failure
/// leaves no new directory. Symbols whose uids are not 1, 2, 3 ... fail "The
/// vector of resolved jit symbols is not sorted".
void write_jitdump_image_metadata(const std::filesystem::path& metadata_dir, const std::filesystem::path& origin,
                                  const std::vector<resolved_jit_symbol_t>& symbols,
                                  const inlined_subroutines_t& inlines, const image_metadata_header_t& header);

}  // namespace corlith::analysis::images
