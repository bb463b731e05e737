#pragma once

// The reports that report generation makes for a capture (samples reports
// with their groups and loaded samples, other capture reports), as loaded.

#include <cstdint>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "analysis/report/cell_value.h"
#include "analysis/report/profile_report.h"
#include "core/cancellation_predicate.h"
#include "core/executors/executor.h"
#include "core/progress/progress_monitor.h"
#include "core/types/counters.h"

namespace corlith::analysis::images {
class const_image_map_interface_t;
}  // namespace corlith::analysis::images

namespace corlith::analysis {

/// The instruction-level values of one image.
struct per_insn_data_t {
    images::image_instance_uid_t image{};
    /// Instruction slot -> one value per counter of the group.
    std::map<std::uint64_t, std::vector<std::int64_t>> slots;
    /// Function record uid -> the function's total values.
    std::unordered_map<std::uint64_t, std::vector<std::int64_t>> total_by_symbol;
};

/// The loaded samples of one report group. The sample reports (backtrace and
/// SPE) derive their own records from it.
class samples_data_t {
public:
    virtual ~samples_data_t();

    /// The counter values of each function (one value per counter).
    std::unordered_map<profile::global_symbol_uid_t, std::vector<std::int64_t>> per_function_values;
    /// The group's total counter values.
    std::vector<std::int64_t> totals;
    /// One call-path tree per grouping key.
    report::call_path_roots_t call_path_roots;
    /// The group was sampled with call stacks.
    bool has_call_paths = false;
    /// Per image with instruction-level samples (kept only when asked for).
    std::vector<per_insn_data_t> per_insn_data;
};

/// The caller's options for loading samples; defined by the sample reports
/// and only passed through here.
struct sample_load_options_t;

/// The steps of a job with a single working step.
enum class simple_progress_step_t : std::int32_t { not_started = 0, working = 1, complete = 2 };

/// Progress of one report group's sample loading.
using sample_load_progress_t = progress_monitor_t<simple_progress_step_t>;

/// One group of a samples report (for example the samples of one counter).
class samples_report_group_t {
public:
    virtual ~samples_report_group_t();
    /// Fills `result` with the group's samples; tasks may run on `executor`.
    virtual void load_sample_data(std::unique_ptr<samples_data_t>& result, executor_interface_t& executor,
                                  sample_load_progress_t& progress, const cancellation_predicate_t& cancelled,
                                  const sample_load_options_t& options) = 0;
};

/// A report whose groups hold samples (backtrace and SPE reports).
class samples_report_t {
public:
    virtual ~samples_report_t();
    [[nodiscard]] virtual bool is_empty() const = 0;
    /// The group of a report kind key, or null when the report has none.
    [[nodiscard]] virtual samples_report_group_t* find_group(std::uint32_t key) = 0;
    /// The report's own warnings.
    [[nodiscard]] virtual std::set<warning_t> warnings() const { return {}; }

    /// The report's symbols and raw-counter columns. A report without
    /// contents has none: the assertion failure "contents != nullptr".
    [[nodiscard]] virtual const report::report_profile_metadata_t& profile_metadata() const;
    /// The function records of an image of the report, loaded when needed;
    /// null when the report does not know the image.
    [[nodiscard]] virtual const images::function_record_map_t* image_function_records(
        images::image_instance_uid_t image) const {
        static_cast<void>(image);
        return nullptr;
    }
    /// The groups the report holds, in ascending order.
    [[nodiscard]] virtual std::set<report::profiling_report_group_t> group_list() const { return {}; }
    /// The columns and cells of a group, or null when the report does not
    /// hold the group.
    [[nodiscard]] virtual const report::report_group_value_provider_t* find_group_values(
        report::profiling_report_group_t group) const {
        static_cast<void>(group);
        return nullptr;
    }
};

/// Any other report of a capture that is kept alive with the reports (the
/// command-activity report).
class capture_report_t {
public:
    virtual ~capture_report_t();
    /// The report's own warnings.
    [[nodiscard]] virtual std::set<warning_t> warnings() const { return {}; }
};

/// The reports that report generation made for one capture.
struct generated_reports_t {
    std::unique_ptr<samples_report_t> backtrace;
    std::unique_ptr<samples_report_t> spe;
    std::unique_ptr<capture_report_t> cam;
    /// The capture's constant image map, shared with the reports.
    std::shared_ptr<const images::const_image_map_interface_t> images;
    std::set<warning_t> warnings;
};

}  // namespace corlith::analysis
