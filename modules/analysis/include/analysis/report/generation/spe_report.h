#pragma once

// The loaded SPE report: the opened report database, the image map that
// names its symbols, its profile metadata and up to two groups over the same
// samples - "spe" (one column block for every CPU) and, with two or more CPU
// clusters, "spe_multi_cluster" (a total sample column, then one block per
// cluster). Each group hands out its columns and cells and loads its samples
// into the raw counters of its blocks.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

#include "analysis/db/read/db_metadata_model.h"
#include "analysis/db_generation/db_generation_result.h"
#include "analysis/images/image_map.h"
#include "analysis/images/warning_tracker.h"
#include "analysis/report/generated_reports.h"
#include "analysis/report/generation/backtrace_report.h"
#include "analysis/report/generation/spe_columns.h"
#include "analysis/report/generation/spe_sample_loading.h"
#include "analysis/report_db/report_database.h"
#include "core/cancellation_predicate.h"

namespace corlith::analysis::report {

/// What an SPE report with contents owns; its groups share it, and the
/// loading tasks share the database, which they keep alive while they run.
/// An SPE report defines its columns itself, so `group_columns` stays empty.
struct spe_report_contents_t : loaded_report_contents_t<std::shared_ptr<const report_db::report_db_reader_t>> {
    using loaded_report_contents_t::loaded_report_contents_t;
};

/// One group of an SPE report.
class spe_report_group_t final : public samples_report_group_t, public report_group_value_provider_t {
public:
    /// `clustered` makes the per-cluster group: "(!clustered) ||
    /// (...cluster_names.size() > 1)"; a null `contents` fails
    /// "common_contents != nullptr".
    spe_report_group_t(std::shared_ptr<const spe_report_contents_t> contents, bool clustered);
    ~spe_report_group_t() override;

    /// The empty cell for an empty row (whatever the index); else "Invalid
    /// column index" beyond the columns, or the column's accessor over
    /// (clusters, totals, row).
    [[nodiscard]] cell_value_t get_value(std::uint64_t column_index, std::span<const std::int64_t> totals,
                                         std::span<const std::int64_t> row_values) const override;
    [[nodiscard]] std::uint64_t column_count() const override { return columns_.size(); }
    /// "Invalid column index" beyond the columns.
    [[nodiscard]] const column_properties_t& column_properties(std::uint64_t column_index) const override;

    /// Loads the samples of the threads, time window and cores that
    /// `options.filter` selects: one task per thread on `executor`, each row
    /// max(1, clusters) × 140 counters wide. `result` stays empty when
    /// `cancelled` was set before every task was made or when a task stopped
    /// early. In the per-cluster group the threads of a machine without CPU
    /// descriptions are left out with one WARN. A task's exception is
    /// rethrown once every task has finished.
    void load_sample_data(std::unique_ptr<samples_data_t>& result, executor_interface_t& executor,
                          sample_load_progress_t& progress, const cancellation_predicate_t& cancelled,
                          const sample_load_options_t& options) override;

    [[nodiscard]] bool clustered() const noexcept { return clustered_; }
    /// The number of column blocks: the clusters of a per-cluster group, 1
    /// otherwise.
    [[nodiscard]] std::uint64_t num_clusters() const noexcept { return num_clusters_; }
    [[nodiscard]] const spe_cluster_index_map_t& cluster_index_map() const noexcept { return cluster_index_map_; }
    [[nodiscard]] const spe_column_list_t& columns() const noexcept { return columns_; }

private:
    std::shared_ptr<const spe_report_contents_t> contents_;
    bool clustered_ = false;
    std::uint64_t num_clusters_ = 1;
    spe_cluster_index_map_t cluster_index_map_;
    spe_column_list_t columns_;
};

/// The total "Samples" column of the per-cluster group: the sample counts of
/// every cluster block added.
[[nodiscard]] spe_column_properties_t make_group_total_samples_column();

/// A loaded SPE report; without contents it is the empty report.
class spe_report_t final : public samples_report_t {
public:
    /// The empty report.
    spe_report_t() = default;
    /// A report with contents: group "spe" when the database holds group 3,
    /// and "spe_multi_cluster" too when the capture has two or more clusters.
    /// Fails "common_contents->report_root != nullptr",
    /// "common_contents->image_map != nullptr" or
    /// "common_contents->profile_metadata.get_per_group_column_info().empty()".
    spe_report_t(const db::read::db_metadata_model_t& model, std::unique_ptr<report_db::report_db_reader_t> root,
                 report_directory_view_t directory, std::unique_ptr<images::warning_tracker_t> image_warnings,
                 std::unique_ptr<images::image_map_t> image_map, report_profile_metadata_t metadata,
                 std::unordered_map<profiling_report_group_t, per_group_column_info_t> column_info,
                 std::set<warning_t> warnings);
    ~spe_report_t() override;

    [[nodiscard]] bool is_empty() const override { return contents_ == nullptr; }
    /// Key 3 and 4 give their groups when present; every other key none.
    [[nodiscard]] samples_report_group_t* find_group(std::uint32_t key) override;
    [[nodiscard]] std::set<warning_t> warnings() const override { return warnings_; }
    /// "common_contents != nullptr" on the empty report.
    [[nodiscard]] const report_profile_metadata_t& profile_metadata() const override;
    [[nodiscard]] const images::function_record_map_t* image_function_records(
        images::image_instance_uid_t image) const override;
    [[nodiscard]] std::set<profiling_report_group_t> group_list() const override;
    [[nodiscard]] const report_group_value_provider_t* find_group_values(profiling_report_group_t group) const override;

    /// The group of `key`, or null.
    [[nodiscard]] const spe_report_group_t* find_spe_group(profiling_report_group_t key) const;
    /// "common_contents != nullptr" on the empty report.
    [[nodiscard]] images::image_map_t& image_map() const;

private:
    std::shared_ptr<spe_report_contents_t> contents_;
    std::unique_ptr<spe_report_group_t> spe_;
    std::unique_ptr<spe_report_group_t> spe_multi_cluster_;
    std::set<warning_t> warnings_;
};

/// Opens the SPE report of `result`'s capture from `root`, the report's
/// database opened for reading. Null when the report cannot be used: its
/// jitted-code metadata no longer matches the capture's jitdump files, it
/// announces no profile metadata, or its images cannot be mapped. A database
/// without an SPE directory gives the empty report.
[[nodiscard]] std::unique_ptr<spe_report_t> open_spe_report(
    const db_generation_result_t& result, std::shared_ptr<const images::const_image_map_interface_t> image_map,
    std::unique_ptr<report_db::report_db_reader_t> root, const cancellation_predicate_t& cancellation);

}  // namespace corlith::analysis::report
