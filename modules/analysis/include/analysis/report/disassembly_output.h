#pragma once

// The disassembly listing of a report group: every sampled function of every
// image with instruction-level samples, instruction by instruction, on the
// console and in one CSV file per image.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <ostream>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "analysis/images/function_record_map.h"
#include "analysis/report/csv_printers.h"
#include "analysis/report/generated_reports.h"
#include "analysis/report/raw_profile_metadata.h"
#include "analysis/report/report_columns.h"
#include "core/cancellation_predicate.h"
#include "core/progress/percent_progress_monitor.h"

namespace corlith::analysis::report {

/// (inlined subroutine uid, function record uid, image uid).
using disasm_symbol_key_t = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

struct disasm_symbol_key_hash_t {
    std::size_t operator()(const disasm_symbol_key_t& key) const noexcept;
};

/// A symbol's own uid and the uid it is inlined into.
struct disasm_symbol_t {
    profile::global_symbol_uid_t uid = profile::global_symbol_uid_t::unknown;
    profile::global_symbol_uid_t parent_uid = profile::global_symbol_uid_t::unknown;
};

using disasm_symbol_uid_map_t = std::unordered_map<disasm_symbol_key_t, disasm_symbol_t, disasm_symbol_key_hash_t>;

/// Every symbol with an image and a function record, by its key; two
/// symbols with one key fail "inserted".
[[nodiscard]] disasm_symbol_uid_map_t make_disasm_symbol_uid_map(const profile_symbols_t& symbols);

/// What a code listing of one group works with.
struct code_listing_context_t {
    percent_progress_monitor_factory_t& factory;
    const summary_options_t& options;
    std::ostream& console;
    const profile_symbols_t& symbols;
    /// The function records of an image, or null.
    std::function<const images::function_record_map_t*(images::image_instance_uid_t)> find_image;
    const samples_data_t& samples;
    std::span<const column_properties_t> columns;
    const column_filter_t& console_filter;
    bool include_device_name = false;
    const row_col_value_provider_t& provider;
    std::string_view capture_name;
    std::string_view group_name;
};

/// The source lines of one image whose instructions were sampled: per
/// source file its lines in ascending order, each with the instruction
/// slots filed there and the function (or inlined subroutine) that owns each
/// slot.
struct source_line_model_t {
    struct reference_t {
        /// Key into `functions`.
        std::uint64_t function = 0;
        /// The function the reference's function was inlined into; 0 for none.
        std::uint64_t inlined_into = 0;
        std::uint64_t slot = 0;
    };
    struct line_t {
        std::uint32_t line_no = 0;
        std::vector<reference_t> references;
    };
    struct function_t {
        /// The function record uid, or the inlined subroutine uid.
        std::uint64_t id = 0;
        bool is_inlined = false;
        /// Every slot of the function in the model, ascending.
        std::vector<std::uint64_t> slots;
    };
    std::map<std::uint64_t, std::vector<line_t>> files;
    std::unordered_map<std::uint64_t, function_t> functions;
};

/// Builds the model of `map` over the slots `predicate` accepts (logs
/// "Preparing " and the image); nothing when cancelled.
[[nodiscard]] std::optional<source_line_model_t> build_source_line_model(
    const images::function_record_map_t& map, const cancellation_predicate_t& cancelled,
    percent_progress_monitor_factory_t& factory, const std::function<bool(std::uint64_t)>& predicate);

/// Writes the source-line listing; a model that does not come back ends it
/// with a WARN naming the image and returns false.
bool summarise_source_lines(const code_listing_context_t& context, const cancellation_predicate_t& cancelled);

/// Writes the disassembly listing (console with printed results, one CSV
/// file per image with an output directory). An image whose "opcodes.bin"
/// cannot be opened is left out with a WARN naming it.
void write_disassembly_output(const code_listing_context_t& context);

}  // namespace corlith::analysis::report
