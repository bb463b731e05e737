#pragma once

// Report columns and their groups, the heading writers of the printers, and
// the raw profile metadata that a profile report database announces in its
// metadata token stream (images, symbols and columns).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/images/image_metadata.h"
#include "analysis/report/cell_value.h"
#include "analysis/report/sorted_functions_table.h"
#include "core/assertion.h"
#include "core/cancellation_predicate.h"
#include "core/types/known_cpus.h"
#include "core/types/strong_ids.h"
#include "db/read/db_page_file.h"

namespace corlith::analysis::db::read {
class db_counters_metadata_t;
class db_metadata_model_t;
}  // namespace corlith::analysis::db::read

namespace corlith::analysis::images {
class function_record_map_t;
struct function_record_t;
struct inlined_subroutine_record_t;
class image_map_t;
struct profile_image_table_t;
}  // namespace corlith::analysis::images

namespace corlith::analysis::profile {

/// A column of a profile report; `invalid` (all bits set) is no column.
enum class backtrace_column_uid_t : std::uint64_t { invalid = ~std::uint64_t{0} };

}  // namespace corlith::analysis::profile

namespace corlith::analysis::report {

/// Where a column sits in the viewers' heading hierarchy: 0 a plain column,
/// 1 a raw counter column, 2 a column of the SPE report; the backtrace report
/// uses 3 and 4 for the columns it derives.
enum class column_hierarchy_group_tag_t : std::uint32_t {
    plain = 0,
    raw_counters = 1,
    spe = 2,
    /// Metrics of the main (top-down) group of a CPU's metric tree.
    metric_top_down = 3,
    /// The CPU's further metrics.
    metric_other = 4,
};

/// The colour family a viewer should prefer for a column; stored, not
/// interpreted (the sample count column uses 1, raw event columns 2).
enum class column_colour_preference_t : std::uint32_t {
    higher_is_better = 0,
    lower_is_better = 1,
    no_preference = 2,
};

/// Where a column's values come from, filled by the report that owns it:
/// nothing, four texts, or a list of values.
using column_source_t = std::variant<std::monostate, std::array<std::string, 4>, std::vector<std::int64_t>>;

/// One report column.
struct column_properties_t {
    column_source_t source;
    /// The display name of the CPU type whose counter the column shows, when
    /// that is one known CPU; else empty.
    std::string cpu_name;
    /// The heading group ("Metrics", "Raw Counters", ...); may be empty.
    std::string group_name;
    std::string title;
    std::string description;
    std::string aux_text;
    std::optional<std::uint64_t> parent_column_index;
    column_type_t type = column_type_t::number;
    column_hierarchy_group_tag_t hierarchy_group_tag = column_hierarchy_group_tag_t::plain;
    column_colour_preference_t colour_preference{0};
    /// A non-zero value in this column makes a row count as having data.
    bool counts_for_row_filter = false;
    /// The column may be shown in the source and disassembly views.
    bool compatible_with_code_views = false;
    /// The console shows the column unless a filter hides it. Raw counter
    /// columns are never shown by default, whatever this says.
    bool show_by_default = true;
};

/// The columns one group of sample data announces.
struct raw_profile_column_group_t {
    std::unordered_map<profile::backtrace_column_uid_t, column_properties_t> columns;
    /// The raw event column made for each event key.
    std::unordered_map<metric_event_mostek_key_t, profile::backtrace_column_uid_t> event_columns;
    /// Raw event columns whose event is a return counter.
    std::unordered_set<profile::backtrace_column_uid_t> return_counter_columns;
    /// The group's "Sample Count" column, `invalid` while it has none.
    profile::backtrace_column_uid_t metric_sample_counter_uid = profile::backtrace_column_uid_t::invalid;
};

using raw_profile_column_groups_t = std::unordered_map<std::uint64_t, raw_profile_column_group_t>;

/// Makes and checks a column. The four texts are taken over (left empty)
/// before the checks: the type must be number, percent, mpki or
/// sample_counter, and a column for the code views must count samples or be
/// an SPE column. The row-filter flag is dropped for raw counter columns.
/// Defined inline so that a failed check names this header.
[[nodiscard]] inline column_properties_t make_raw_profile_column(
    std::string&& cpu_name, std::string&& group_name, std::string&& title, std::string&& description,
    std::optional<std::uint64_t> parent_column_index, column_type_t type,
    column_hierarchy_group_tag_t hierarchy_group_tag, column_colour_preference_t colour_preference,
    bool counts_for_row_filter, bool compatible_with_code_views) {
    column_properties_t column;
    column.cpu_name = std::move(cpu_name);
    cpu_name.clear();
    column.group_name = std::move(group_name);
    group_name.clear();
    column.title = std::move(title);
    title.clear();
    column.description = std::move(description);
    description.clear();
    column.parent_column_index = parent_column_index;
    column.type = type;
    column.hierarchy_group_tag = hierarchy_group_tag;
    column.colour_preference = colour_preference;
    column.compatible_with_code_views = compatible_with_code_views;
    column.counts_for_row_filter =
        counts_for_row_filter && hierarchy_group_tag != column_hierarchy_group_tag_t::raw_counters;
    CORLITH_CHECK((type == column_type_t::sample_counter) || (type == column_type_t::number) ||
                  (type == column_type_t::mpki) || (type == column_type_t::percent));
    CORLITH_CHECK((!compatible_with_code_views) || (type == column_type_t::sample_counter) ||
                  (hierarchy_group_tag == column_hierarchy_group_tag_t::spe));
    return column;
}

/// The group of `group_key`, added empty when missing; `second` tells
/// whether it was added.
std::pair<raw_profile_column_group_t&, bool> find_or_add_column_group(raw_profile_column_groups_t& groups,
                                                                      std::uint64_t group_key);

/// Adds a column under `uid` unless the uid is taken: then the existing
/// column comes back with `second` false and the texts stay with the caller.
std::pair<column_properties_t&, bool> try_add_column(
    std::unordered_map<profile::backtrace_column_uid_t, column_properties_t>& columns,
    profile::backtrace_column_uid_t uid, std::string&& cpu_name, std::string&& group_name, std::string&& title,
    std::string&& description, column_type_t type, column_hierarchy_group_tag_t hierarchy_group_tag,
    column_colour_preference_t colour_preference, bool counts_for_row_filter, bool compatible_with_code_views);

/// Writes a column heading: the CPU name (when asked for and known), the
/// group name (unless the title already starts with it or the rules below
/// drop it) and the title, joined by `separator` and right-aligned to
/// `minimum_width` bytes. Returns the width written. An empty separator
/// fails "!sep.empty()".
std::uint64_t write_column_title(const column_properties_t& column, std::ostream& out, bool include_cpu_name,
                                 std::string_view separator, std::uint64_t minimum_width);

/// Writes the texts in double quotes, joined by ", " and " and " before the
/// last: "a", "b" and "c".
void write_quoted_list(std::ostream& out, const std::set<std::string>& texts);

/// A blank byte of a heading or a counter name: a control character or a
/// space (0x00 to 0x20). Bytes from 0x80 up belong to UTF-8 text.
[[nodiscard]] constexpr bool is_blank_byte(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Raw profile metadata

struct raw_profile_image_t {
    std::string image_name;
    /// The entry inside the archive that holds the image; empty for a plain
    /// file.
    std::string entry_name;
    /// The identity value of the image's function-record map.
    std::uint64_t image_identity = 0;
};

struct raw_kernel_symbol_t {
    profile::global_symbol_uid_t uid = profile::global_symbol_uid_t::unknown;
    /// Empty for the kernel itself.
    std::string module_name;
    std::string symbol_name;
    /// The symbol's start address.
    std::uint64_t order_key = 0;
};

struct raw_image_symbol_t {
    profile::global_symbol_uid_t uid = profile::global_symbol_uid_t::unknown;
    /// The symbol this one is inlined into; unknown when none.
    profile::global_symbol_uid_t parent_uid = profile::global_symbol_uid_t::unknown;
    std::uint64_t image_uid = 0;
    std::uint64_t symbol_uid = 0;
    std::uint64_t inlined_subroutine_uid = 0;
};

struct raw_jit_symbol_t {
    profile::global_symbol_uid_t uid = profile::global_symbol_uid_t::unknown;
    profile::global_symbol_uid_t parent_uid = profile::global_symbol_uid_t::unknown;
    std::uint64_t symbol_uid = 0;
    std::uint64_t inlined_subroutine_uid = 0;
    std::uint64_t order_key = 0;
};

/// What a profile report database announces: its images and symbols and the
/// columns of its sample groups. Owns everything by value.
struct raw_profile_metadata_t {
    /// The first announcement of an image uid wins.
    std::unordered_map<std::uint64_t, raw_profile_image_t> images;
    /// Symbols whose image is not known.
    std::unordered_set<profile::global_symbol_uid_t> bare_symbol_uids;
    std::vector<raw_kernel_symbol_t> kernel_symbols;
    std::vector<raw_image_symbol_t> image_symbols;
    std::vector<raw_jit_symbol_t> jit_symbols;
    raw_profile_column_groups_t column_groups;
};

/// The uid under which the JIT code image is announced.
inline constexpr std::uint64_t jit_code_image_uid = 2;

/// One token of the profile metadata stream: its kind and where its bytes
/// lie in the page file.
struct profile_metadata_token_t {
    std::int64_t kind = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

/// The profile metadata stream of a report database.
struct profile_metadata_token_list_t {
    std::shared_ptr<const ::corlith::db::read::db_page_mmap_file_t> page_file;
    std::vector<profile_metadata_token_t> tokens;
};

/// Adds a column that a kind-3 token announces: no CPU name, tag 1 with flag
/// B, counted for the row filter with flag A and not B. A uid already in the
/// group fails "inserted". The texts are left empty.
void add_raw_profile_column(raw_profile_metadata_t& metadata, std::uint64_t group_key,
                            profile::backtrace_column_uid_t uid, std::string&& group_name, std::string&& title,
                            std::string&& description, column_type_t type,
                            column_colour_preference_t colour_preference, bool flag_a,
                            bool compatible_with_code_views, bool flag_b);

/// Decodes the token stream into the raw metadata, making a titled and
/// described column for every raw PMU event from the metrics of the
/// database's counters. The cancellation flag is read before each token; a
/// set flag gives no result. `cpus` names the CPUs and their PMU events.
[[nodiscard]] std::optional<raw_profile_metadata_t> build_raw_profile_metadata(
    const db::read::db_counters_metadata_t& counters, const cancellation_predicate_t& cancel,
    const profile_metadata_token_list_t& tokens, const known_cpu_catalog_t& cpus = known_cpu_table());

/// As above, over the counters of the analysis database's metadata model.
[[nodiscard]] std::optional<raw_profile_metadata_t> build_raw_profile_metadata(
    const db::read::db_metadata_model_t& model, const cancellation_predicate_t& cancel,
    const profile_metadata_token_list_t& tokens, const known_cpu_catalog_t& cpus = known_cpu_table());

/// Releases the members in reverse order, leaving an empty metadata.
void raw_profile_metadata_destroy(raw_profile_metadata_t& metadata) noexcept;

// ---------------------------------------------------------------------------
// Profile symbol resolution

/// The names of one global symbol uid, as the reports print it.
struct profile_symbol_t {
    /// Orders symbols of equal names: the start address of a kernel or JIT
    /// symbol, the leading value of an image's symbol record, 0 minus the
    /// image id for code of an image without a symbol, all ones for a symbol
    /// whose image is unknown.
    std::uint64_t order_key = 0;
    /// The symbol this one is inlined into; its own uid when not inlined.
    profile::global_symbol_uid_t parent_uid = profile::global_symbol_uid_t::unknown;
    /// The texts of the names when no image's records hold them (set
    /// through `add_profile_symbol` or `keep_profile_symbol_names`); shared,
    /// so that a copy of the symbol reads the same texts.
    std::shared_ptr<const std::array<std::string, 3>> owned_names;
    /// The image's function records and the records of the symbol and its
    /// inlined subroutine; they point into the image map's data and stay
    /// valid while the image map lives.
    const images::function_record_map_t* function_records = nullptr;
    const images::function_record_t* symbol_record = nullptr;
    const images::inlined_subroutine_record_t* inlined_subroutine_record = nullptr;
    images::inlined_subroutine_uid_t inlined_subroutine_uid = images::inlined_subroutine_uid_t::unknown_name;
    bool is_kernel = false;
    /// The names are those of the records above, read in place: the image's
    /// description and the symbol's and inlined subroutine's records (an
    /// image or JIT symbol). Otherwise they are `owned_names`, or empty.
    bool names_from_records = false;

    /// The image's name: an archive's entry or a file's name.
    [[nodiscard]] std::string_view image_name() const noexcept;
    /// The symbol's name, demangled where it has a demangled form.
    [[nodiscard]] std::string_view symbol_name() const noexcept;
    /// The inlined subroutine's name; empty unless the symbol is inlined code.
    [[nodiscard]] std::string_view inlined_name() const noexcept;
};

using profile_symbols_t = std::unordered_map<profile::global_symbol_uid_t, profile_symbol_t>;

/// What a report reads of a profile once its symbols are named: every
/// announced global symbol uid with its names, and the column groups.
struct resolved_profile_metadata_t {
    profile_symbols_t symbols;
    raw_profile_column_groups_t column_groups;
};

/// Makes `symbol` keep the three texts as its image, symbol and inlined
/// names, in place of any it had; no texts are kept when all three are
/// empty.
void keep_profile_symbol_names(profile_symbol_t& symbol, std::string&& image_name, std::string&& symbol_name,
                               std::string&& inlined_name);

/// Adds the symbol of `uid` (parent `unknown` means the symbol itself) with
/// no records; the three texts are moved in and kept by the symbol. A uid
/// already present fails "Duplicate symbol uid detected".
profile_symbol_t& add_profile_symbol(profile_symbols_t& symbols, std::uint64_t order_key,
                                     profile::global_symbol_uid_t uid, profile::global_symbol_uid_t parent_uid,
                                     std::string&& image_name, std::string&& symbol_name, std::string&& inlined_name,
                                     bool is_kernel);

/// Names every symbol of `metadata` from the function records that
/// `image_map` loaded for its images, and takes its column groups over. The
/// metadata's column groups are left empty and the texts of its kernel
/// symbols are moved out. The JIT code image is asked for only when there
/// are JIT symbols. An image symbol whose image the map does not hold fails
/// "functions_record_map != nullptr".
[[nodiscard]] resolved_profile_metadata_t resolve_profile_symbols(raw_profile_metadata_t& metadata,
                                                                  images::image_map_t& image_map);

/// The images of `metadata` in the form the image map is built from (the
/// image identity is the image's hash).
[[nodiscard]] images::profile_image_table_t make_profile_image_table(const raw_profile_metadata_t& metadata);

}  // namespace corlith::analysis::report
