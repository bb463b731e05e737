/*
 * Turns loaded column groups and decoded samples into the values a backtrace report shows.
 * make_group_column_infos reshapes the raw column groups, and the report's constructor builds one
 * group object per entry of that result. During accounting, account_sample passes column and value
 * pairs to add_column_value, which grows the totals and the row as columns appear; get_value later
 * reads cells from such a row. The groups share one heap-allocated contents object, which is
 * filled before they are built and must outlast them. A report without contents answers lookups by
 * key with null and lists no groups.
 */
#include "analysis/report/generation/backtrace_report.h"

#include "analysis/report/generation/backtrace_report_metrics.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "core/assertion.h"

namespace corlith::analysis::report {

namespace {

// All 64 bits set marks "no column". add_column_value ignores this index, so callers can pass a
// sample's pairs on without filtering them first.
constexpr std::uint64_t no_column = ~std::uint64_t{0};

}  // namespace

// The text arguments are emptied as well as moved from. A moved-from string is valid but its
// content is unspecified, so the clear() calls give the caller a definite state: every text handed
// in reads as empty afterwards.
column_properties_t make_report_column(column_properties_number_percent_t&& texts, std::string&& category,
                                       std::string&& group, std::string&& title, std::string&& description,
                                       std::optional<std::uint64_t> parent_column,
                                       column_hierarchy_group_tag_t hierarchy_group_tag,
                                       column_colour_preference_t colour_preference, bool show_in_summary,
                                       bool compatible_with_code_views) {
    column_properties_t column;
    column.source = std::move(texts);
    for (std::string& text : texts) {
        text.clear();
    }
    column.cpu_name = std::move(category);
    category.clear();
    column.group_name = std::move(group);
    group.clear();
    column.title = std::move(title);
    title.clear();
    column.description = std::move(description);
    description.clear();
    column.aux_text.clear();
    column.parent_column_index = parent_column;
    column.type = column_type_t::number_percent;
    column.hierarchy_group_tag = hierarchy_group_tag;
    column.colour_preference = colour_preference;
    // The raw_counters tag overrides the caller's wish: with show_in_summary true and that tag,
    // the column still starts hidden.
    column.show_by_default = show_in_summary && hierarchy_group_tag != column_hierarchy_group_tag_t::raw_counters;
    column.compatible_with_code_views = compatible_with_code_views;
    return column;
}

// Consumes the raw groups: column properties are moved out and the map is cleared at the end.
// Anything else that needs the raw groups, such as an index over their event columns, has to be
// built before this call.
std::unordered_map<profiling_report_group_t, per_group_column_info_t> make_group_column_infos(
    raw_profile_column_groups_t&& groups) {
    std::unordered_map<profiling_report_group_t, per_group_column_info_t> result;
    for (auto& [key, group] : groups) {
        per_group_column_info_t info;
        for (auto& [uid, column] : group.columns) {
            const auto index = static_cast<std::uint64_t>(uid);
            // The count is the highest index plus one, not the number of columns. Indices 0, 1 and
            // 4 give 5, and 2 and 3 then pass a range test but have no entry in the map.
            info.column_count = std::max(info.column_count, index + 1);
            info.columns.emplace(index, std::move(column));
        }
        for (const auto& [event_key, uid] : group.event_columns) {
            info.counter_key_columns.emplace(static_cast<std::uint32_t>(event_key), static_cast<std::uint64_t>(uid));
        }
        for (const auto uid : group.return_counter_columns) {
            info.return_counter_columns.insert(static_cast<std::uint64_t>(uid));
        }
        info.sample_column_index = static_cast<std::uint64_t>(group.metric_sample_counter_uid);
        result.emplace(static_cast<profiling_report_group_t>(key), std::move(info));
    }
    groups.clear();
    return result;
}

// Adds one value to both the overall totals and a single row. The two vectors grow separately and
// only as far as the columns they have met, so a row may be shorter than the totals and readers
// must test its size.
void add_column_value(std::uint64_t column, std::int64_t value, std::vector<std::int64_t>& totals,
                      std::vector<std::int64_t>& row) {
    if (column == no_column) {
        return;
    }
    // A column index comes from the report database; one far beyond any
    // group's columns is malformed data rather than a reason to allocate.
    CORLITH_CHECK(column < (std::uint64_t{1} << 20));
    // Column 5 needs six elements. A vector of size 3 is extended with zeros for columns 3 to 5,
    // which leaves the sums already held untouched.
    const auto size = static_cast<std::size_t>(column) + 1;
    if (totals.size() < size) {
        totals.resize(size, 0);
    }
    if (row.size() < size) {
        row.resize(size, 0);
    }
    totals[column] += value;
    row[column] += value;
}

backtrace_report_contents_t::~backtrace_report_contents_t() {
    // Groups point into the rest, so they go first.
    groups.clear();
    // The symbol table and the image map are most of what a report holds,
    // node by node; neither refers to the other as it is freed, so they are
    // freed side by side. A helper that cannot start leaves its table to
    // this thread. Both are gone before the destructor returns.
    profile_symbols_t symbols = std::move(profile_metadata.symbols);
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(1);
        // The swap empties the table inside the thread's own function, so the freeing is done by
        // the time join() returns. The lambda has to be mutable because its captured table would
        // otherwise be const.
        helpers.emplace_back([table = std::move(symbols)]() mutable { profile_symbols_t().swap(table); });
    } catch (const std::exception&) {
        // A table whose helper did not start was freed as this thread
        // unwound the helper's construction.
    }
    image_map.reset();
    for (std::thread& helper : helpers) {
        // Destroying a std::thread that is still joinable calls std::terminate, so a started
        // helper has to be joined before the vector goes.
        helper.join();
    }
}

// Separates three cases: an empty row gives an empty cell for whatever index is asked, an index
// outside the group fails, and a valid index past the end of a short row gives an empty cell. With
// 8 columns and a row of 3, index 5 is empty and index 8 fails.
cell_value_t backtrace_report_group_t::get_value(std::uint64_t column_index, std::span<const std::int64_t>,
                                                 std::span<const std::int64_t> row_values) const {
    if (row_values.empty()) {
        return {};
    }
    if (column_index >= columns_.column_count) {
        CORLITH_FAIL("Invalid column index");
    }
    if (column_index >= row_values.size()) {
        // A row that never met the column holds no value for it.
        return {};
    }
    return cell_value_t(row_values[column_index]);
}

// An index can lie below column_count and still have no entry when the column numbering has gaps;
// that case fails like an index out of range.
const column_properties_t& backtrace_report_group_t::column_properties(std::uint64_t column_index) const {
    if (column_index < columns_.column_count) {
        const auto it = columns_.columns.find(column_index);
        if (it != columns_.columns.end()) {
            return it->second;
        }
    }
    CORLITH_FAIL("Invalid column index");
}

bool backtrace_report_group_t::account_sample(decoded_sample_t sample, const sample_accounting_t&,
                                              std::vector<std::int64_t>& totals, std::vector<std::int64_t>& row) const {
    for (const auto& [column, value] : sample) {
        add_column_value(column, value, totals, row);
    }
    return true;
}

// The contents are built as a local object and moved into contents_ once the groups exist. Moving
// the unique_ptr leaves the object at its address, so the references handed to the groups stay
// valid.
backtrace_report_t::backtrace_report_t(
    const db::read::db_metadata_model_t& model, std::unique_ptr<report_db::report_db_reader_t> root,
    report_directory_view_t directory, std::unique_ptr<images::warning_tracker_t> image_warnings,
    std::unique_ptr<images::image_map_t> image_map, report_profile_metadata_t metadata,
    std::unordered_map<profiling_report_group_t, per_group_column_info_t> columns, std::set<warning_t> warnings)
    : warnings_(std::move(warnings)) {
    auto contents = std::make_unique<backtrace_report_contents_t>(model, std::move(root), std::move(directory),
                                                                  std::move(image_warnings), std::move(image_map),
                                                                  std::move(metadata), std::move(columns));
    for (const auto& [key, info] : contents->group_columns) {
        // The metrics group (key 1) adds the derived metric columns.
        std::unique_ptr<backtrace_report_group_base_t> group;
        if (key == profiling_report_group_t::metrics) {
            group = std::make_unique<backtrace_report_group_metrics_t>(*contents, key, info);
        } else {
            group = std::make_unique<backtrace_report_group_t>(*contents, key, info);
        }
        const bool inserted = contents->groups.emplace(key, std::move(group)).second;
        CORLITH_CHECK(inserted);
    }
    contents_ = std::move(contents);
    CORLITH_CHECK(contents_->report_root != nullptr);
    CORLITH_CHECK(contents_->image_map != nullptr);
}

backtrace_report_t::~backtrace_report_t() = default;

// Takes the numeric key and casts it to the enumeration, so an unknown number simply finds nothing
// and gives null.
samples_report_group_t* backtrace_report_t::find_group(std::uint32_t key) {
    if (contents_ == nullptr) {
        return nullptr;
    }
    const auto it = contents_->groups.find(static_cast<profiling_report_group_t>(key));
    return it == contents_->groups.end() ? nullptr : it->second.get();
}

const report_profile_metadata_t& backtrace_report_t::profile_metadata() const {
    const auto* contents = contents_.get();
    CORLITH_CHECK(contents != nullptr);
    return contents->profile_metadata;
}

images::image_map_t& backtrace_report_t::image_map() const {
    const auto* contents = contents_.get();
    CORLITH_CHECK(contents != nullptr);
    return *contents->image_map;
}

const report_directory_view_t& backtrace_report_t::group_directory() const {
    const auto* contents = contents_.get();
    CORLITH_CHECK(contents != nullptr);
    return contents->group_directory;
}

const images::function_record_map_t* backtrace_report_t::image_function_records(
    images::image_instance_uid_t image) const {
    if (contents_ == nullptr) {
        return nullptr;
    }
    // The lock covers the lookup in the image map; it is released when this function returns the
    // pointer.
    std::lock_guard lock(contents_->image_map_mutex);
    return contents_->image_map->image_map_function_records(image);
}

// Collecting into a std::set gives the keys in ascending order, whatever the order of the group
// map.
std::set<profiling_report_group_t> backtrace_report_t::group_list() const {
    std::set<profiling_report_group_t> keys;
    if (contents_ != nullptr) {
        for (const auto& [key, group] : contents_->groups) {
            keys.insert(key);
        }
    }
    return keys;
}

const report_group_value_provider_t* backtrace_report_t::find_group_values(profiling_report_group_t group) const {
    return find_backtrace_group(group);
}

const backtrace_report_group_base_t* backtrace_report_t::find_backtrace_group(profiling_report_group_t key) const {
    if (contents_ == nullptr) {
        return nullptr;
    }
    const auto it = contents_->groups.find(key);
    return it == contents_->groups.end() ? nullptr : it->second.get();
}

}  // namespace corlith::analysis::report
