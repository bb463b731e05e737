/*
 * Drives one report generation: it refuses requests the build cannot serve, writes the metadata
 * files if asked, builds the image map, then starts a task for each requested output and gathers
 * the results. The tasks refer to the caller's data and to maps local to the call, so started
 * tasks are waited for before the call returns or throws. It ends with a full set of reports and
 * their warnings, with null if a requested part is missing or the image map was cancelled, or with
 * the first exception collected.
 */
#include "analysis/core/generate_reports/generate_reports.h"

#include <atomic>
#include <exception>
#include <optional>
#include <string>

#include "analysis/images/const_image_map/const_image_map.h"
#include "analysis/report/cam_parquet_file_generation.h"
#include "analysis/report/generation/generator_helpers.h"
#include "analysis/report/timeline/binned_counter_task.h"
#include "analysis/report/timeline_parquet_generator/timeline_parquet_generator.h"
#include "analysis/timeline/json/metadata_writer/metadata_writer.h"
#include "core/assertion.h"
#include "core/logging/log.h"
#include "jitdump/jitdump.h"

namespace corlith::analysis {

namespace {

// Keys of the root directories whose presence in the database tells that the capture holds CAM or
// SPE data.
constexpr std::uint32_t capture_cam_key = 6;
constexpr std::uint32_t capture_spe_key = 13;

/// Fails before anything is written when a requested output needs a part
/// this build lacks.
void check_available(const report_generators_t& generators, const analysis_options_t& options,
                     const capture_database_view_t& database) {
    // All three conditions are needed to refuse. With SPE requested but no key 13 in the database,
    // the call goes on and the SPE generator still runs.
    if (options.spe && database.root_keys.contains(capture_spe_key) && !generators.spe_pass_available) {
        throw capture_service_unavailable_t(
            "The capture holds SPE data, but this build has no SPE report pass (use --no-spe to skip the SPE "
            "report)");
    }
    if (options.cam && database.root_keys.contains(capture_cam_key) && !generators.cam_analysis_available) {
        throw capture_service_unavailable_t(
            "The capture holds CAM data, but this build has no CAM analysis (use --no-cam to skip the CAM report)");
    }
    // For the exports an empty generator is what counts as missing, whatever data the capture
    // holds.
    if (!options.bin_durations.empty() && !generators.timeline_parquet) {
        throw capture_service_unavailable_t(
            "--bin-durations needs the timeline Parquet export, which this build lacks");
    }
    if (options.export_cam_parquet && !generators.cam_parquet) {
        throw capture_service_unavailable_t(
            "--export-cam-parquet needs the CAM Parquet export, which this build lacks");
    }
}

/// Reads a future, keeping the first exception of all reads for later.
template <typename Future, typename Value>
void collect(std::optional<Future>& future, executor_interface_t& executor, Value& out,
             std::exception_ptr& first_error) {
    // There is no future if the output was not requested or if an earlier failure stopped the
    // tasks from being made; out then keeps its initial value.
    if (!future) {
        return;
    }
    try {
        out = (*future)->get_helping(executor);
    } catch (...) {
        // The exception stops here so that the caller goes on to wait for the remaining futures.
        // Errors after the first are dropped.
        if (!first_error) {
            first_error = std::current_exception();
        }
    }
}

}  // namespace

report_generators_t default_report_generators() {
    report_generators_t generators;
    generators.image_map =
        [](const db_generation_result_t& result, images::warning_tracker_t& warnings,
           const cancellation_predicate_t& cancellation) -> std::shared_ptr<const images::const_image_map_interface_t> {
        // The map builder takes an atomic flag instead of the predicate, so the current state is
        // copied into a local one that lasts for the call.
        const std::atomic<bool> cancelled{cancellation.is_set()};
        return images::make_const_image_map(result.capture.root(), result.metadata, warnings, cancelled);
    };
    generators.backtrace = &report::samples_report_generator_t::generate_report;
    generators.spe = &report::spe_report_generator_t::generate_report;
    // check_available reads this flag and the one for CAM; a table that leaves them unset is
    // refused for captures that hold such data.
    generators.spe_pass_available = true;
    generators.cam = &report::cam_report_generator_t::generate_report;
    generators.cam_analysis_available = true;
    generators.cam_parquet = [](percent_progress_monitor_factory_t& factory, cancellation_predicate_t& cancellation,
                                const db_generation_result_t& result, const capture_database_view_t& database) {
        report::export_cam_parquet(result.capture, database, factory, cancellation);
    };
    generators.timeline_parquet = [](percent_progress_monitor_factory_t& factory, executor_interface_t& executor,
                                     cancellation_predicate_t& cancellation, const db_generation_result_t& result,
                                     const capture_database_view_t& database,
                                     const std::vector<std::int64_t>& bin_durations) {
        return report::generate_timeline_report(result.capture, result.metadata, database, bin_durations, factory,
                                                executor, cancellation);
    };
    generators.metadata_export = [](const db_generation_result_t& result) {
        timeline::write_timeline_metadata_files(result.capture, result.metadata);
    };
    return generators;
}

std::unique_ptr<generated_reports_t> generate_reports(
    const report_generators_t& generators, const analysis_options_t& options, const db_generation_result_t& result,
    const capture_database_view_t& database, cancellation_predicate_t& cancellation, executor_interface_t& executor) {
    // Must stay first, so that a refused request has written nothing and started no generator.
    check_available(generators, options, database);

    // A missing metadata writer costs only a warning, unlike the missing Parquet exports above,
    // and the reports are still made.
    if (options.quarv_export) {
        if (generators.metadata_export) {
            generators.metadata_export(result);
        } else {
            CORLITH_LOG(warn) << "The timeline metadata files of --quarv-export are not written: this build cannot "
                                 "write them";
        }
    }

    // Local to the call, so warnings of one run do not turn up in the next.
    images::warning_tracker_t warnings;
    std::shared_ptr<const images::const_image_map_interface_t> image_map =
        generators.image_map(result, warnings, cancellation);
    if (image_map == nullptr) {
        // Reading the images stops only when the capture is cancelled.
        if (cancellation.is_set()) {
            return nullptr;
        }
        // Without a cancellation, a null map breaks what the image_map generator promises, so it
        // is an internal error instead of a null result.
        CORLITH_FAIL("const_image_map");
    }

    // Tasks refer to these; every task has finished before they go.
    const jitdump::jitted_code_map_t code_map = jitdump::build_jitted_code_map(result.collected_jitdumps);
    const profile::jitted_code_map_wrapper_t jitted_code = profile::make_jitted_code_map_wrapper(
        code_map, result.metadata.processes(), result.metadata.virtual_machines());

    using samples_future_t = executor_future_t<std::unique_ptr<samples_report_t>>;
    using cam_future_t = executor_future_t<std::unique_ptr<capture_report_t>>;
    std::optional<samples_future_t> backtrace_future;
    std::optional<samples_future_t> spe_future;
    std::optional<cam_future_t> cam_future;
    std::optional<executor_future_t<bool>> timeline_future;
    std::optional<executor_future_t<void>> cam_parquet_future;

    // The generator parameter refers to a member of generators, so capturing it by reference stays
    // valid after this lambda returns. The image map is captured by value: each task owns a share
    // of it, which the later move into the result does not disturb.
    const auto report_task = [&](const auto& generator) {
        return executor_interface_t::make_task_and_future(
            executor, [&, image_map](percent_progress_monitor_factory_t& factory, executor_interface_t& runner) {
                return generator(factory, runner, cancellation, options, result, database, image_map, jitted_code);
            });
    };
    std::exception_ptr first_error;
    // Making a task can throw while earlier ones already run with references to the locals above.
    // The error is therefore parked, and the futures made so far are still read below.
    try {
        if (options.backtrace) {
            backtrace_future = report_task(generators.backtrace);
        }
        if (options.spe) {
            spe_future = report_task(generators.spe);
        }
        if (options.cam) {
            cam_future = report_task(generators.cam);
        }
        if (!options.bin_durations.empty()) {
            timeline_future = executor_interface_t::make_task_and_future(
                executor, [&](percent_progress_monitor_factory_t& factory, executor_interface_t& runner) {
                    return generators.timeline_parquet(factory, runner, cancellation, result, database,
                                                       options.bin_durations);
                });
        }
        if (options.export_cam_parquet) {
            cam_parquet_future = executor_interface_t::make_task_and_future(
                executor, [&](percent_progress_monitor_factory_t& factory, executor_interface_t&) {
                    generators.cam_parquet(factory, cancellation, result, database);
                });
        }
    } catch (...) {
        first_error = std::current_exception();
    }

    std::unique_ptr<samples_report_t> backtrace;
    std::unique_ptr<samples_report_t> spe;
    std::unique_ptr<capture_report_t> cam;
    // Starts as true so that a timeline nobody asked for does not count as failed; a requested one
    // overwrites it with its own answer.
    bool timeline_ok = true;
    // The reading order decides which error wins: if both the SPE and the backtrace task fail, the
    // backtrace error is thrown even if it happened later. An error from making the tasks comes
    // before both.
    collect(backtrace_future, executor, backtrace, first_error);
    collect(spe_future, executor, spe, first_error);
    collect(cam_future, executor, cam, first_error);
    collect(timeline_future, executor, timeline_ok, first_error);
    // A void future has no value to store, so collect does not fit and its error handling is
    // repeated here.
    if (cam_parquet_future) {
        try {
            (*cam_parquet_future)->get_helping(executor);
        } catch (...) {
            if (!first_error) {
                first_error = std::current_exception();
            }
        }
    }
    // Rethrowing any earlier would unwind the stack and destroy the maps that running tasks still
    // refer to.
    if (first_error) {
        std::rethrow_exception(first_error);
    }

    // One missing report fails the whole call, even if the others were made. A null report that
    // was not requested is normal and passes.
    if ((options.backtrace && backtrace == nullptr) || (options.spe && spe == nullptr) ||
        (options.cam && cam == nullptr) || !timeline_ok) {
        return nullptr;
    }
    auto reports = std::make_unique<generated_reports_t>();
    reports->backtrace = std::move(backtrace);
    reports->spe = std::move(spe);
    reports->cam = std::move(cam);
    reports->images = std::move(image_map);
    {
        std::lock_guard lock(warnings.mutex);
        reports->warnings.swap(warnings.warnings);
    }
    // The CAM report's warnings are listed with the capture's.
    if (reports->cam != nullptr) {
        // The local copy gives begin and end the same set to point into, even if warnings()
        // returns by value.
        const std::set<warning_t> cam_warnings = reports->cam->warnings();
        reports->warnings.insert(cam_warnings.begin(), cam_warnings.end());
    }
    return reports;
}

std::unique_ptr<generated_reports_t> generate_reports(const analysis_options_t& options,
                                                      const db_generation_result_t& result,
                                                      const capture_database_view_t& database,
                                                      cancellation_predicate_t& cancellation,
                                                      executor_interface_t& executor) {
    // Built on the first call and shared by later ones. The table is constant and its lambdas
    // capture nothing, so no state passes from run to run through it.
    static const report_generators_t generators = default_report_generators();
    return generate_reports(generators, options, result, database, cancellation, executor);
}

}  // namespace corlith::analysis
