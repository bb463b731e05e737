#pragma once

// The cells of one row of the disassembly and source-line listings, on the
// console and in the CSV file: instruction, opcode, value, location and
// symbol-list cells, and the helpers that collect a source line's functions
// and add up its values.

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "analysis/images/function_record_map.h"
#include "analysis/images/image_metadata.h"
#include "analysis/report/cell_value.h"
#include "analysis/report/sorted_functions_table.h"
#include "core/output_stream.h"

namespace corlith::analysis::report {

/// One decoded (or undecodable) instruction as the listings print it.
struct listed_instruction_t {
    /// The disassembler's text: mnemonic, a tab, operands.
    std::string_view text;
    std::span<const std::uint8_t> bytes;
    bool decoded = false;
};

/// How the opcode bytes are shown: 0 raw bytes, 1 a halfword, 2 two
/// halfwords, 3 and 4 a word.
[[nodiscard]] unsigned opcode_layout(images::instruction_family_t family, const listed_instruction_t& instruction);

/// Writes the opcode bytes in `layout`; the stream is left in decimal.
void print_opcode_cell(std::ostream& out, unsigned layout, std::span<const std::uint8_t> bytes);

/// Writes `text` as a CSV field that is always quoted (an empty text gives
/// ""): inner quotes doubled, CR and LF as blanks.
void write_quoted_csv_text(std::ostream& out, std::string_view text);

/// Where one listing goes and what its value columns are: the console when
/// results are printed (null otherwise) and the CSV file when there is an
/// output directory (null otherwise). Closing the file is the owner's job.
struct code_row_printer_t {
    std::ostream* console = nullptr;
    std::ostream* csv = nullptr;
    /// One label per column; an empty label leaves the column out.
    std::vector<std::string> labels;
    const row_col_value_provider_t* provider = nullptr;
};

/// Address, opcode, mnemonic, operands and branch-target annotation.
/// `address_digits` is 16 or 8. A decoded instruction of a family above 4
/// fails "Unexpected instruction_family_t".
void print_instruction_cells(code_row_printer_t& printer, std::uint64_t address, unsigned address_digits,
                             images::instruction_family_t family, const listed_instruction_t& instruction,
                             std::string_view annotation);

/// One cell per labelled column from the provider.
void print_value_cells(code_row_printer_t& printer, std::span<const std::int64_t> totals,
                       std::span<const std::int64_t> row);

/// The value cells of a row without values: one "," per label in the CSV.
void print_empty_value_cells(code_row_printer_t& printer);

/// Symbol id, source position, inlined-from function and its position; an
/// absent part (null, or an id of 0) is left empty.
void print_location_cells(code_row_printer_t& printer, const images::inlined_subroutine_record_t* inlined,
                          const std::string* source_path, std::uint32_t line,
                          const std::string* inlined_source_path, std::uint32_t inlined_line,
                          profile::global_symbol_uid_t symbol_id);

/// The functions of a source line: (name, image name, entry name), views of
/// the function record map's texts.
using source_line_symbol_set_t = std::set<std::tuple<std::string_view, std::string_view, std::string_view>>;

void print_symbol_list_cell(code_row_printer_t& printer, const source_line_symbol_set_t& symbols);

/// Adds the function (or inlined subroutine) `id` of `map` to `symbols`; an
/// id without a record (0) fails "sym != nullptr".
void collect_line_symbol(const images::function_record_map_t& map, source_line_symbol_set_t& symbols,
                         std::uint64_t id, bool is_inlined);

/// Adds the row of `key` to `accumulator` (wrapping); false, and nothing
/// changed, when the key is absent, its row empty or the accumulator empty.
/// True when any added value is non-zero.
bool accumulate_row_values(const std::map<std::uint64_t, std::vector<std::int64_t>>& rows,
                           std::span<std::uint64_t> accumulator, std::uint64_t key);

/// "{ name=<name>, unmangled_name=<unmangled name> }".
[[nodiscard]] std::string describe_function_record(const images::function_record_t& record);

}  // namespace corlith::analysis::report
