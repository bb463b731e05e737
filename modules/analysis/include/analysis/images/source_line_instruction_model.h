#pragma once

// The source-line instruction model of one source file of an image: per line
// the instruction slots that came from it and the symbol that owns each of
// them there, and per symbol the slots it owns. The builder that makes it
// walks the image's function records; this header holds the model and its
// two checked lookups.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "analysis/images/image_metadata.h"

namespace corlith::analysis::images {

/// A source file and a line of it, 0 in either field meaning none.
using source_line_location_t = source_line_t;

/// The id of a symbol within one source file's model; `unknown` is none.
enum class source_line_unique_symbol_uid_t : std::uint32_t { unknown = 0 };

enum class source_line_symbol_kind_t : std::uint8_t {
    /// The id is a function symbol uid.
    function = 0,
    /// The id is an inlined subroutine uid.
    inlined_subroutine = 1,
};

struct source_line_symbol_key_t {
    std::uint64_t id = 0;
    source_line_symbol_kind_t kind = source_line_symbol_kind_t::function;

    friend bool operator==(const source_line_symbol_key_t&, const source_line_symbol_key_t&) = default;
};

/// One instruction slot on one line.
struct source_line_instruction_t {
    /// The symbol owning the slot on this line.
    source_line_unique_symbol_uid_t symbol_uid = source_line_unique_symbol_uid_t::unknown;
    /// The inlined subroutine of a function-side entry, or the containing
    /// function of an inline-side entry; `unknown` when none.
    source_line_unique_symbol_uid_t other_symbol_uid = source_line_unique_symbol_uid_t::unknown;
    std::uint64_t instruction_index = 0;
    /// The same slot's location on the other side, zero when not filed.
    source_line_location_t partner_location;
};

/// One line of a source file with its instruction slots (ascending index).
struct source_line_entry_t {
    std::vector<source_line_instruction_t> instructions;
    /// 1-based.
    std::uint32_t line_no = 0;
};

/// The value of the model's symbol map.
struct source_line_symbol_t {
    source_line_symbol_key_t key;
    /// Ascending, without repeats.
    std::vector<std::uint64_t> instruction_indices;
};

/// Makes a line entry from its records (taken over); line 0 fails
/// "line_no > 0" after the records have been released.
[[nodiscard]] source_line_entry_t make_source_line_entry(std::vector<source_line_instruction_t>&& instructions,
                                                         std::uint32_t line_no);

struct source_line_instruction_model_t {
    /// Strictly ascending line numbers; only lines with entries.
    std::vector<source_line_entry_t> line_data;
    /// Every uid other than `unknown` that an entry of `line_data` uses.
    std::unordered_map<source_line_unique_symbol_uid_t, source_line_symbol_t> global_symbol_map;

    /// The record of `uid`; `unknown` or a uid not in the map fails the check
    /// "(it != global_symbol_map.end()) && (uid != source_line_unique_symbol_uid_t::unknown)".
    [[nodiscard]] const source_line_symbol_t& get_symbol(source_line_unique_symbol_uid_t uid) const;
    /// None for `unknown`, otherwise `get_symbol`.
    [[nodiscard]] const source_line_symbol_t* find_symbol(source_line_unique_symbol_uid_t uid) const;
};

}  // namespace corlith::analysis::images
