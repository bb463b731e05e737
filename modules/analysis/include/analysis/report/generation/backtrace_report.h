#pragma once

// The loaded samples report: the opened report database, the image map that
// names its symbols, its profile metadata and one group object per sample
// group the report holds. Each group hands out its columns and cells and
// accounts decoded samples into row and total arrays.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "analysis/db/read/db_metadata_model.h"
#include "analysis/images/image_map.h"
#include "analysis/report/generated_reports.h"
#include "analysis/report/profile_report.h"
#include "analysis/report/raw_profile_metadata.h"
#include "analysis/report_db/report_database.h"
#include "core/types/counters.h"

namespace corlith::analysis::report {

/// The number-with-percentage texts of a column: percent title, percent
/// description, count title, count description.
using column_properties_number_percent_t = std::array<std::string, 4>;

/// Builds a number-with-percentage column. The texts are moved in and left
/// empty in the caller. `category` is the CPU the column belongs to, `group`
/// its heading group. A raw-counter hierarchy tag (1) always turns
/// `show_in_summary` off. Nothing is checked.
[[nodiscard]] column_properties_t make_report_column(column_properties_number_percent_t&& texts, std::string&& category,
                                                     std::string&& group, std::string&& title,
                                                     std::string&& description,
                                                     std::optional<std::uint64_t> parent_column,
                                                     column_hierarchy_group_tag_t hierarchy_group_tag,
                                                     column_colour_preference_t colour_preference, bool show_in_summary,
                                                     bool compatible_with_code_views);

/// A directory of a report database opened for reading: the keys of its
/// child directories and its id.
struct report_directory_view_t {
    const report_db::report_db_reader_t* root = nullptr;
    std::shared_ptr<const std::set<std::uint64_t>> child_keys;
    corlith::db::db_entry_id_t id = 0;
};

/// The counter columns of one sample group: column index -> column, the
/// number of columns, counter key -> column index, and the group's sample
/// column (all ones when it has none).
struct per_group_column_info_t {
    std::unordered_map<std::uint64_t, column_properties_t> columns;
    std::uint64_t column_count = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> counter_key_columns;
    std::uint64_t sample_column_index = ~std::uint64_t{0};
    /// The columns whose counters count branch returns.
    std::unordered_set<std::uint64_t> return_counter_columns;
};

/// The group column tables of the resolved column groups of a report.
[[nodiscard]] std::unordered_map<profiling_report_group_t, per_group_column_info_t> make_group_column_infos(
    raw_profile_column_groups_t&& groups);

/// One decoded sample as the groups account it: (column index, value) pairs;
/// the all-ones column index means "no column".
using decoded_sample_t = std::span<const std::pair<std::uint64_t, std::int64_t>>;

/// What the accounting of one sample needs besides the sample.
struct sample_accounting_t {
    /// Strobed metric samples whose return counters show more nested calls
    /// than this keep only their sample count.
    std::int64_t metric_nesting_threshold = 1;
    /// The sample's leaf function is not the previous sample's.
    bool leaf_changed = false;
    /// Counts the samples of one load that the group refused as malformed;
    /// the first is logged in full. Null: every such sample is logged.
    std::atomic<std::uint64_t>* refused_samples = nullptr;
};

/// Adds `value` at `column` to both the totals and the row, growing them as
/// needed; the all-ones column is skipped.
void add_column_value(std::uint64_t column, std::int64_t value, std::vector<std::int64_t>& totals,
                      std::vector<std::int64_t>& row);

/// What a loaded report with contents owns, whatever its kind: the opened
/// report database (held as `Root`), the image map that names its symbols
/// and the warnings the map reports, and the profile metadata.
template <typename Root>
struct loaded_report_contents_t {
    loaded_report_contents_t(const db::read::db_metadata_model_t& model_in, Root root,
                             report_directory_view_t directory,
                             std::unique_ptr<images::warning_tracker_t> image_warnings_in,
                             std::unique_ptr<images::image_map_t> image_map_in, report_profile_metadata_t metadata,
                             std::unordered_map<profiling_report_group_t, per_group_column_info_t> columns)
        : model(model_in),
          report_root(std::move(root)),
          group_directory(std::move(directory)),
          image_warnings(std::move(image_warnings_in)),
          image_map(std::move(image_map_in)),
          profile_metadata(std::move(metadata)),
          group_columns(std::move(columns)) {}
    loaded_report_contents_t(const loaded_report_contents_t&) = delete;
    loaded_report_contents_t& operator=(const loaded_report_contents_t&) = delete;

    const db::read::db_metadata_model_t& model;
    Root report_root;
    /// The directory of the database whose children are the report's groups.
    report_directory_view_t group_directory;
    /// Where the image map reports what it meets while the report is read.
    std::unique_ptr<images::warning_tracker_t> image_warnings;
    std::unique_ptr<images::image_map_t> image_map;
    /// The image map keeps lock-free caches of its own; lookups through the
    /// report take this lock.
    mutable std::mutex image_map_mutex;
    report_profile_metadata_t profile_metadata;
    /// The columns the profile records announce per group.
    std::unordered_map<profiling_report_group_t, per_group_column_info_t> group_columns;
};

class backtrace_report_group_base_t;

/// What a backtrace report with contents owns. Groups point into it.
struct backtrace_report_contents_t : loaded_report_contents_t<std::unique_ptr<report_db::report_db_reader_t>> {
    using loaded_report_contents_t::loaded_report_contents_t;
    ~backtrace_report_contents_t();

    std::unordered_map<profiling_report_group_t, std::unique_ptr<backtrace_report_group_base_t>> groups;
};

/// A group of a backtrace report.
class backtrace_report_group_base_t : public samples_report_group_t, public report_group_value_provider_t {
public:
    backtrace_report_group_base_t(const backtrace_report_contents_t& contents, profiling_report_group_t key,
                                  const per_group_column_info_t& columns) noexcept
        : contents_(contents), key_(key), columns_(columns) {}

    [[nodiscard]] profiling_report_group_t key() const noexcept { return key_; }
    [[nodiscard]] const per_group_column_info_t& column_info() const noexcept { return columns_; }
    [[nodiscard]] const backtrace_report_contents_t& contents() const noexcept { return contents_; }

    /// Loads the group's samples of the threads, time window and cores that
    /// `options.filter` selects: one task per thread on `executor`, progress
    /// as the tasks finish. `result` stays empty when `cancelled` was set
    /// before every task was made. A group the report database does not
    /// hold fails "Invalid sample-group specified"; a task's exception is
    /// rethrown once every task has finished.
    void load_sample_data(std::unique_ptr<samples_data_t>& result, executor_interface_t& executor,
                          sample_load_progress_t& progress, const cancellation_predicate_t& cancelled,
                          const sample_load_options_t& options) override;

    /// Accounts one decoded sample into `totals` and `row`; true when the
    /// load goes on.
    virtual bool account_sample(decoded_sample_t sample, const sample_accounting_t& accounting,
                                std::vector<std::int64_t>& totals, std::vector<std::int64_t>& row) const = 0;

protected:
    const backtrace_report_contents_t& contents_;
    profiling_report_group_t key_;
    const per_group_column_info_t& columns_;
};

/// A group whose columns are its counter columns and whose cells are the
/// row's values.
class backtrace_report_group_t final : public backtrace_report_group_base_t {
public:
    using backtrace_report_group_base_t::backtrace_report_group_base_t;

    /// The empty cell for an empty row (whatever the index); else "Invalid
    /// column index" beyond the columns, or the row's value.
    [[nodiscard]] cell_value_t get_value(std::uint64_t column_index, std::span<const std::int64_t> totals,
                                         std::span<const std::int64_t> row_values) const override;
    [[nodiscard]] std::uint64_t column_count() const override { return columns_.column_count; }
    /// "Invalid column index" for an index without a column.
    [[nodiscard]] const column_properties_t& column_properties(std::uint64_t column_index) const override;
    /// Adds every pair except those without a column, once each.
    bool account_sample(decoded_sample_t sample, const sample_accounting_t& accounting,
                        std::vector<std::int64_t>& totals, std::vector<std::int64_t>& row) const override;
};

/// A loaded samples report; without contents it is the empty report.
class backtrace_report_t final : public samples_report_t {
public:
    /// The empty report.
    backtrace_report_t() = default;
    /// A report with contents: one group per column group of `metadata`.
    /// Two groups under one key fail "inserted".
    /// `directory` views `*root`, which the report keeps; `image_map` reports
    /// to `image_warnings`, which the report keeps too.
    backtrace_report_t(const db::read::db_metadata_model_t& model, std::unique_ptr<report_db::report_db_reader_t> root,
                       report_directory_view_t directory, std::unique_ptr<images::warning_tracker_t> image_warnings,
                       std::unique_ptr<images::image_map_t> image_map, report_profile_metadata_t metadata,
                       std::unordered_map<profiling_report_group_t, per_group_column_info_t> columns,
                       std::set<warning_t> warnings);
    ~backtrace_report_t() override;

    [[nodiscard]] bool is_empty() const override { return contents_ == nullptr; }
    [[nodiscard]] samples_report_group_t* find_group(std::uint32_t key) override;
    [[nodiscard]] std::set<warning_t> warnings() const override { return warnings_; }
    /// "contents != nullptr" on the empty report.
    [[nodiscard]] const report_profile_metadata_t& profile_metadata() const override;
    [[nodiscard]] const images::function_record_map_t* image_function_records(
        images::image_instance_uid_t image) const override;
    [[nodiscard]] std::set<profiling_report_group_t> group_list() const override;
    [[nodiscard]] const report_group_value_provider_t* find_group_values(profiling_report_group_t group) const override;

    /// The group of `key`, or null.
    [[nodiscard]] const backtrace_report_group_base_t* find_backtrace_group(profiling_report_group_t key) const;
    /// "contents != nullptr" on the empty report.
    [[nodiscard]] images::image_map_t& image_map() const;
    /// The report database's group directory; "contents != nullptr" on the
    /// empty report.
    [[nodiscard]] const report_directory_view_t& group_directory() const;

private:
    std::unique_ptr<backtrace_report_contents_t> contents_;
    std::set<warning_t> warnings_;
};

}  // namespace corlith::analysis::report
