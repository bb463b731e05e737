#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "analysis/capture_services.h"
#include "captures/generate_report.h"
#include "core/assertion.h"
#include "core/executors/simple_thread_executor.h"
#include "core/logging/log.h"
#include "core/progress/console_progress_monitor.h"
#include "db/db_feature_flags.h"
#include "utils/capsift_main.h"

namespace corlith {

namespace {

constexpr std::int64_t ns_per_hour = 3'600'000'000'000;
constexpr std::int64_t ns_per_minute = 60'000'000'000;
constexpr std::int64_t ns_per_second = 1'000'000'000;

/// What the analysis of one capture holds while it runs. Members are
/// destroyed in the reverse order: when an exception leaves the capture the
/// thread pool goes first; it lets running tasks finish, drops queued ones
/// and joins its workers before the state they read goes away.
struct capture_run_t {
    console_progress_monitor_factory_t factory;
    cancellation_predicate_t cancelled;
    std::unique_ptr<analysis::image_collector_t> image_collector;
    std::unique_ptr<analysis::jitdump_collector_t> jitdump_collector;
    std::optional<analysis::report_object_t> report;
    std::optional<simple_thread_executor_t> pool;
};

/// Keeps `run` until the process ends. The list is reachable for as long as
/// the process lives and never freed, so a leak check does not count it.
void keep_until_exit(std::unique_ptr<capture_run_t> run) {
    static auto* kept = new std::vector<std::unique_ptr<capture_run_t>>;
    kept->push_back(std::move(run));
}

/// Analyses one capture; true when its reports were generated (and written).
///
/// Everything the capture's tasks may touch (progress factory, cancellation
/// predicate, collectors, report object) is made before the thread pool (see
/// `capture_run_t`). On the ordinary path, where every task has been waited
/// for, the objects are released in the order report object, collectors,
/// thread pool, progress factory, before the outcome is logged; with `keep`
/// (the last capture of a run whose process ends next) they are left to the
/// system instead, all files written and closed by then.
bool analyse_capture(const analysis::capture_services_t& services, const std::filesystem::path& capture_path,
                     const options_t& options, const capture_output_sequence_t& output_sequence, bool keep) {
    bool success = false;
    {
        const analysis::analysis_options_t analysis_options = make_analysis_options(options);
        auto run = std::make_unique<capture_run_t>();
        run->pool.emplace(run->factory, options.serialize ? 1 : options.num_threads);
        run->image_collector = analysis::make_image_collector(services, options.image_search_paths);
        run->jitdump_collector = analysis::make_jitdump_collector(services, options.jitdump_search_paths);
        // A database that exists already is reused only when it holds at
        // least these features: counters are needed only for the engine
        // export.
        const db::dbgen_feature_flags_t feature_flags(false, true, options.quarv_export, true, true);

        if (std::optional<analysis::report_object_t> generated = analysis::generate_capture_report(
                services, capture_path, analysis_options, run->cancelled, *run->pool, run->image_collector.get(),
                run->jitdump_collector.get(), feature_flags)) {
            run->report.emplace(std::move(*generated));
        }
        success = run->report.has_value();
        if (run->report) {
            output_sequence(*run->report, options, run->factory, *run->pool, run->cancelled);
        }
        if (keep) {
            keep_until_exit(std::move(run));
        } else {
            run->report.reset();
            run->image_collector.reset();
            run->jitdump_collector.reset();
            run->pool.reset();
        }
    }
    if (success) {
        CORLITH_LOG(info) << "Analysis successful";
    } else {
        CORLITH_LOG(info) << "Analysis unsuccessful";
    }
    return success;
}

}  // namespace

std::string format_analysis_time(std::int64_t elapsed_ns) {
    const std::int64_t hours = elapsed_ns / ns_per_hour;
    const std::int64_t minutes = (elapsed_ns % ns_per_hour) / ns_per_minute;
    const std::int64_t seconds = (elapsed_ns % ns_per_minute) / ns_per_second;
    return std::to_string(hours) + ":" + std::to_string(minutes) + ":" + std::to_string(seconds);
}

capture_output_sequence_t default_capture_output_sequence() {
    return [](analysis::report_object_t& report, const options_t& options, percent_progress_monitor_factory_t& factory,
              executor_interface_t& executor, cancellation_predicate_t& cancelled) {
        run_capture_output_sequence(report, options, factory, executor, cancelled, std::cout);
    };
}

last_capture_teardown_t program_teardown() noexcept {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return last_capture_teardown_t::destroy;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return last_capture_teardown_t::destroy;
#else
    return last_capture_teardown_t::keep_until_exit;
#endif
#else
    return last_capture_teardown_t::keep_until_exit;
#endif
}

int run_capture_loop(const analysis::capture_services_t& services, const options_t& options) {
    return run_capture_loop(services, options, default_capture_output_sequence(), program_teardown());
}

int run_capture_loop(const analysis::capture_services_t& services, const options_t& options,
                     const capture_output_sequence_t& output_sequence, last_capture_teardown_t teardown) {
    bool success = true;
    for (std::size_t index = 0; index < options.capture_paths.size(); ++index) {
        const std::string& path = options.capture_paths[index];
        const bool last = index + 1 == options.capture_paths.size();
        // An empty path (an unset shell variable, say) names no capture: it
        // is an invalid path like any other rather than a silent success.
        // Arguments are UTF-8, which is this platform's path encoding.
        const std::filesystem::path capture_path(path);
        std::error_code error;
        if (path.empty() || !std::filesystem::is_directory(capture_path, error)) {
            CORLITH_LOG(error) << "Invalid path '" << path << "'";
            return 1;
        }
        try {
            CORLITH_LOG(info) << "Analyzing " << path;
            const std::int64_t start = logging::monotonic_now_ns();
            const bool captured = analyse_capture(services, capture_path, options, output_sequence,
                                                  last && teardown == last_capture_teardown_t::keep_until_exit);
            const std::int64_t end = logging::monotonic_now_ns();
            std::cout << "Total analysis time: " << format_analysis_time(end - start) << std::endl;
            success = success && captured;
        } catch (const assertion_failure_t& failure) {
            CORLITH_LOG(error) << "Exception -- " << failure.what() << " @ " << failure.location().file_name() << ":"
                               << failure.location().line;
            success = false;
        } catch (const std::runtime_error& failure) {
            CORLITH_LOG(error) << "Exception -- " << failure.what();
            success = false;
        } catch (const std::exception& failure) {
            // Not a failure of the capture's data (memory exhaustion, a broken
            // container invariant): still only this capture is lost.
            CORLITH_LOG(error) << "Exception -- " << failure.what();
            success = false;
        }
    }
    return success ? 0 : 1;
}

}  // namespace corlith
