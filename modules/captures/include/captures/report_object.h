#pragma once

// What the analysis of one capture hands to the output steps: its
// database-generation result and the reports made from the database.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "analysis/db_generation/db_generation_result.h"
#include "captures/capture_database_lock.h"
#include "analysis/report/generated_reports.h"
#include "core/cancellation_predicate.h"
#include "core/executors/executor.h"
#include "core/progress/percent_progress_monitor.h"
#include "core/types/counters.h"

namespace corlith::analysis {

/// The results of one capture: its database-generation result and the reports
/// made from the database. Destroying it destroys the reports first.
class report_object_t {
public:
    /// The database-generation result must not be null (assertion
    /// "this->db_gen_result != nullptr"). `lock`, the capture's lock for its
    /// database, is kept until the reports and the result are gone.
    report_object_t(std::unique_ptr<db_generation_result_t> db_gen_result,
                    std::unique_ptr<generated_reports_t> reports,
                    std::optional<capture_database_lock_t> lock = std::nullopt);
    report_object_t(report_object_t&&) noexcept = default;
    report_object_t& operator=(report_object_t&&) noexcept = default;
    report_object_t(const report_object_t&) = delete;
    report_object_t& operator=(const report_object_t&) = delete;
    ~report_object_t();

    [[nodiscard]] const db_generation_result_t& db_generation_result() const noexcept { return *db_gen_result_; }
    [[nodiscard]] const generated_reports_t& generated_reports() const noexcept { return *reports_; }

    /// The report's own warnings, the backtrace report's and those recorded
    /// during database generation, each once.
    [[nodiscard]] std::set<warning_t> warnings() const;

    /// Loads the samples of the backtrace report group `key` into `result`
    /// under a "Loading Backtrace" monitor. `result` is emptied when the report is
    /// absent or empty. A key the report does
    /// not know is the assertion failure "report_group != nullptr". The
    /// monitor is always completed.
    void load_backtrace_samples(std::uint32_t key, executor_interface_t& executor,
                                percent_progress_monitor_factory_t& factory, const cancellation_predicate_t& cancelled,
                                const sample_load_options_t& options, std::unique_ptr<samples_data_t>& result);
    /// The same for the SPE report, under a "Loading SPE" monitor.
    void load_spe_samples(std::uint32_t key, executor_interface_t& executor,
                          percent_progress_monitor_factory_t& factory, const cancellation_predicate_t& cancelled,
                          const sample_load_options_t& options, std::unique_ptr<samples_data_t>& result);

private:
    // Declared in this order so that the reports go before the database
    // results they refer to, and both before the lock.
    std::optional<capture_database_lock_t> lock_;
    std::unique_ptr<db_generation_result_t> db_gen_result_;
    std::unique_ptr<generated_reports_t> reports_;
};

}  // namespace corlith::analysis
