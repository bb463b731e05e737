#pragma once

// Producing one report of a capture: reuse the report that an earlier run
// left in the report's directory, or rebuild that directory from the
// capture's analysis database, then load it. The samples, SPE and CAM
// reports share this frame; a helper type supplies what differs.
//
// A report directory is never patched in place. A rebuild removes the old
// directory first, writes the new report into a private directory beside it
// and renames that into place only once the pass succeeded and every file is
// closed, so a directory under the report's name is always a complete report
// (or, after a failed CAM pass, only that pass's "warnings.xml").

#include <cstdint>
#include <memory>
#include <string_view>

#include "analysis/analysis_options.h"
#include "analysis/backtrace_postprocess/backtrace_postprocess.h"
#include "analysis/cam/cam_input_streams.h"
#include "analysis/capture_services.h"
#include "analysis/core/capture_layout.h"
#include "analysis/db_generation/db_generation_result.h"
#include "analysis/images/image_map.h"
#include "analysis/images/warning_tracker.h"
#include "analysis/profile/jitted_symbol_resolver.h"
#include "analysis/report/generation/backtrace_report.h"
#include "analysis/report_db/report_database.h"
#include "core/cancellation_predicate.h"
#include "core/executors/executor.h"
#include "core/progress/percent_progress_monitor.h"

namespace corlith::analysis::report {

/// A samples report without contents, for the SPE report of a capture
/// without SPE data.
class empty_samples_report_t final : public samples_report_t {
public:
    [[nodiscard]] bool is_empty() const override { return true; }
    [[nodiscard]] samples_report_group_t* find_group(std::uint32_t) override { return nullptr; }
};

/// The CAM report of a capture without CAM data.
class empty_capture_report_t final : public capture_report_t {};

/// What a generation pass works with.
struct report_pass_context_t {
    percent_progress_monitor_factory_t& factory;
    executor_interface_t& executor;
    cancellation_predicate_t& cancellation;
    const analysis_options_t& options;
    const db_generation_result_t& result;
    const capture_database_view_t& database;
    const std::shared_ptr<const images::const_image_map_interface_t>& image_map;
    /// The report database's directory of this report.
    const report_db::report_db_directory_t& report_directory;
    images::warning_tracker_t& warnings;
    /// The jitted-code symbols of the sampling reports; null for CAM.
    profile::jitted_resolver_t* jitted_symbols;
    progress_monitor_t<profile::backtrace_postprocess_step_t>& progress;
};

/// What a loader works with.
struct report_load_context_t {
    const db_generation_result_t& result;
    std::shared_ptr<const images::const_image_map_interface_t> image_map;
    std::unique_ptr<report_db::report_db_reader_t> root;
    const cancellation_predicate_t& cancellation;
};

struct backtrace_report_generation_helper_t {
    using report_type = samples_report_t;
    static constexpr std::string_view label = "Generate Samples Report";
    static constexpr report_sub_item_t sub_item = report_sub_item_t::samples;
    static constexpr std::uint32_t capture_root_key = 5;
    static constexpr report_db::report_root_type_key_t report_root_key = report_db::report_root_type_key_t::samples;
    static bool run_pass(report_pass_context_t& context);
    static std::unique_ptr<report_type> load(report_load_context_t& context);
    static std::unique_ptr<report_type> empty_report();
};

/// The SPE report: the SPE pass over the capture's SPE samples, opened as an
/// SPE report; a capture without SPE data gets the empty SPE report.
struct spe_report_generation_helper_t {
    using report_type = samples_report_t;
    static constexpr std::string_view label = "Generate SPE report";
    static constexpr report_sub_item_t sub_item = report_sub_item_t::spe;
    static constexpr std::uint32_t capture_root_key = 13;
    static constexpr report_db::report_root_type_key_t report_root_key = report_db::report_root_type_key_t::spe;
    static bool run_pass(report_pass_context_t& context);
    static std::unique_ptr<report_type> load(report_load_context_t& context);
    static std::unique_ptr<report_type> empty_report();
};

/// The sampling reports: jitted-code symbols and their image metadata, and
/// "warnings.xml" only after a pass that did not fail.
template <typename Sampling>
struct sampling_report_generation_helper_t : Sampling {
    static constexpr bool jitted_code = true;
    static constexpr bool warnings_after_failed_pass = false;
    static constexpr bool warnings_without_pass = true;
};

/// The CAM report: the CAM stream processor over the capture's CAM and GPU
/// render-stage data, loaded as a `cam_report_t`. A capture without CAM data
/// or render stages gets an empty report database and no "warnings.xml"; a
/// cancelled pass
/// leaves only its "warnings.xml".
struct cam_report_generation_helper_t {
    using report_type = capture_report_t;
    static constexpr std::string_view label = "Generate CAM Report";
    static constexpr report_sub_item_t sub_item = report_sub_item_t::cam;
    static constexpr std::uint32_t capture_root_key = 6;
    /// Render stages (root key 15) are CAM data too: the CAM directory is
    /// only made with the first CAM record, so a capture whose GPU work comes
    /// from render stages and layer timelines alone has none.
    static constexpr auto render_stage_root_key = static_cast<std::uint32_t>(cam::perfetto_render_stage_metadata_key);
    static constexpr report_db::report_root_type_key_t report_root_key = report_db::report_root_type_key_t::cam;
    static constexpr bool jitted_code = false;
    static constexpr bool warnings_after_failed_pass = true;
    static constexpr bool warnings_without_pass = false;
    static bool run_pass(report_pass_context_t& context);
    static std::unique_ptr<report_type> load(report_load_context_t& context);
    static std::unique_ptr<report_type> empty_report();
};

template <typename Helper>
class report_generator_t {
public:
    using report_type = typename Helper::report_type;

    /// The report of `result`'s capture: reused when no cleaning was asked
    /// for, the database was not regenerated and the report directory holds
    /// a complete report that loads; rebuilt otherwise. Null when the
    /// generation pass stopped early. A reused report that fails to load is
    /// logged as a warning and rebuilt; errors of a rebuild leave as
    /// exceptions. An old report directory that cannot be removed fails the
    /// report with an error naming it, before anything is written.
    [[nodiscard]] static std::unique_ptr<report_type> generate_report(
        percent_progress_monitor_factory_t& factory, executor_interface_t& executor,
        cancellation_predicate_t& cancellation, const analysis_options_t& options, const db_generation_result_t& result,
        const capture_database_view_t& database, std::shared_ptr<const images::const_image_map_interface_t> image_map,
        const profile::jitted_code_map_wrapper_t& jitted_code);
};

using samples_report_generator_t =
    report_generator_t<sampling_report_generation_helper_t<backtrace_report_generation_helper_t>>;
using spe_report_generator_t = report_generator_t<sampling_report_generation_helper_t<spe_report_generation_helper_t>>;
using cam_report_generator_t = report_generator_t<cam_report_generation_helper_t>;

extern template class report_generator_t<sampling_report_generation_helper_t<backtrace_report_generation_helper_t>>;
extern template class report_generator_t<sampling_report_generation_helper_t<spe_report_generation_helper_t>>;
extern template class report_generator_t<cam_report_generation_helper_t>;

/// Where the capture's jitdump files are described as coming from: its
/// jitdumps directory, or the directory of the first file when it has none.
/// The capture must have jitdump files.
[[nodiscard]] std::filesystem::path jitdump_origin(const db_generation_result_t& result);

/// Writes the image metadata of the jitted code that `resolver` resolved
/// into `directory`: the records leave the resolver. `origin` names where
/// the jitdump files came from.
void write_jitted_code_metadata(profile::jitted_resolver_t& resolver, const std::filesystem::path& directory,
                                const std::filesystem::path& origin);

}  // namespace corlith::analysis::report
