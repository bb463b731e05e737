/*
 * Keeps a finished analysis together: the generation result, the generated reports and, if given,
 * the lock on the capture's database. Both sample loaders pass through load_group_samples and
 * differ in the report they pick and the label they show. Warnings are merged on request from the
 * reports and the database metadata.
 */
#include "captures/report_object.h"

#include <string_view>
#include <utility>

#include "core/assertion.h"
#include "core/progress/progress_monitor.h"

namespace corlith::analysis {

namespace {

struct backtrace_label_t {
    std::string_view operator()(simple_progress_step_t /*step*/) const noexcept { return "Loading Backtrace"; }
};
struct spe_label_t {
    std::string_view operator()(simple_progress_step_t /*step*/) const noexcept { return "Loading SPE"; }
};

// The label type supplies the monitor's name and the text of the progress steps. The monitor is
// created before anything is checked, so even a load with nothing to do is seen to start and
// complete.
template <typename Label>
void load_group_samples(samples_report_t* report, std::uint32_t key, executor_interface_t& executor,
                        percent_progress_monitor_factory_t& factory, const cancellation_predicate_t& cancelled,
                        const sample_load_options_t& options, std::unique_ptr<samples_data_t>& result) {
    percent_progress_monitor_wrapper_t monitor = factory.create_monitor(Label{}(simple_progress_step_t::working));
    progress_monitor_to_percent_progress_t<simple_progress_step_t, simple_progress_step_t::not_started,
                                           simple_progress_step_t::complete, Label>
        progress(monitor);
    // Must precede the lookup: an absent or empty report is a normal outcome for any key, and
    // clears samples left by an earlier load.
    if (report == nullptr || report->is_empty()) {
        result.reset();
        progress.complete();
        monitor.complete();
        return;
    }
    samples_report_group_t* report_group = report->find_group(key);
    // A report with data but without this key is a caller's error. It throws with result
    // unchanged.
    if (report_group == nullptr) {
        CORLITH_FAIL("report_group != nullptr");
    }
    report_group->load_sample_data(result, executor, progress, cancelled, options);
    progress.complete();
    monitor.complete();
}

}  // namespace

report_object_t::report_object_t(std::unique_ptr<db_generation_result_t> db_gen_result,
                                 std::unique_ptr<generated_reports_t> reports,
                                 std::optional<capture_database_lock_t> lock)
    : lock_(std::move(lock)), db_gen_result_(std::move(db_gen_result)), reports_(std::move(reports)) {
    if (db_gen_result_ == nullptr) {
        CORLITH_FAIL("this->db_gen_result != nullptr");
    }
    // Later methods dereference reports_ unchecked, so null becomes an empty set of reports.
    if (reports_ == nullptr) {
        reports_ = std::make_unique<generated_reports_t>();
    }
}

report_object_t::~report_object_t() {
    // lock_ is destroyed after this body, so the reports and then the result are gone before the
    // lock is released.
    reports_.reset();
    db_gen_result_.reset();
}

std::set<warning_t> report_object_t::warnings() const {
    std::set<warning_t> result = reports_->warnings;
    if (reports_->backtrace != nullptr) {
        // Kept in a local because warnings() returns by value; two calls would give iterators into
        // different sets.
        const std::set<warning_t> backtrace = reports_->backtrace->warnings();
        result.insert(backtrace.begin(), backtrace.end());
    }
    const std::set<warning_t>& generation = db_gen_result_->metadata.warnings();
    result.insert(generation.begin(), generation.end());
    return result;
}

void report_object_t::load_backtrace_samples(std::uint32_t key, executor_interface_t& executor,
                                             percent_progress_monitor_factory_t& factory,
                                             const cancellation_predicate_t& cancelled,
                                             const sample_load_options_t& options,
                                             std::unique_ptr<samples_data_t>& result) {
    load_group_samples<backtrace_label_t>(reports_->backtrace.get(), key, executor, factory, cancelled, options,
                                          result);
}

void report_object_t::load_spe_samples(std::uint32_t key, executor_interface_t& executor,
                                       percent_progress_monitor_factory_t& factory,
                                       const cancellation_predicate_t& cancelled, const sample_load_options_t& options,
                                       std::unique_ptr<samples_data_t>& result) {
    load_group_samples<spe_label_t>(reports_->spe.get(), key, executor, factory, cancelled, options, result);
}

}  // namespace corlith::analysis
