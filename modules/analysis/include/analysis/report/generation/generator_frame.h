#pragma once

// The frame of report generation shared by every helper: reuse test,
// removal of the old report, staged rebuild, load. Included by the report
// generators and by tests that run the frame with helpers of their own.

#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "analysis/core/report_staging.h"
#include "analysis/images/image_metadata_staging.h"
#include "analysis/report/generation/generator_helpers.h"
#include "core/assertion.h"
#include "core/logging/log.h"
#include "core/progress/progress_monitor.h"
#include "core/xml/warnings_xml.h"

namespace corlith::analysis::report {

namespace generator_detail {

namespace fs = std::filesystem;

template <typename Helper>
struct step_label_t {
    std::string_view operator()(profile::backtrace_postprocess_step_t) const { return Helper::label; }
};

inline void write_warnings(images::warning_tracker_t& warnings, const fs::path& directory) {
    xml::warnings_xml_writer_t writer;
    {
        std::lock_guard lock(warnings.mutex);
        for (const auto& warning : warnings.warnings) {
            writer.add_warning_element(warning);
        }
    }
    writer.write(directory);
}

/// rwxr-xr-x: a finished report directory is readable by everyone.
inline constexpr fs::perms finished_directory_permissions = fs::perms::owner_all | fs::perms::group_read |
                                                            fs::perms::group_exec | fs::perms::others_read |
                                                            fs::perms::others_exec;

/// Puts a directory holding only "warnings.xml" at `sub_item`.
inline void commit_warnings_only(const fs::path& sub_item, images::warning_tracker_t& warnings) {
    images::image_metadata_staging_t staged(sub_item);
    write_warnings(warnings, staged.directory());
    fs::permissions(staged.directory(), finished_directory_permissions, fs::perm_options::replace);
    staged.commit();
}

/// Whether both database files of a rebuilt report hold data.
inline bool has_report_data(const fs::path& sub_item) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(sub_item, error))) {
        return false;
    }
    for (const char* name : {"index.db", "data.db"}) {
        const auto size = fs::file_size(sub_item / name, error);
        if (error || size == 0) {
            return false;
        }
    }
    return true;
}

/// Whether the database holds what the report's pass reads: its capture
/// root key, or the render-stage root key of a report that reads one.
template <typename Helper>
bool has_pass_input(const std::set<std::uint32_t>& root_keys) {
    if constexpr (requires { Helper::render_stage_root_key; }) {
        if (root_keys.contains(Helper::render_stage_root_key)) {
            return true;
        }
    }
    return root_keys.contains(Helper::capture_root_key);
}

}  // namespace generator_detail

template <typename Helper>
std::unique_ptr<typename Helper::report_type> report_generator_t<Helper>::generate_report(
    percent_progress_monitor_factory_t& factory, executor_interface_t& executor, cancellation_predicate_t& cancellation,
    const analysis_options_t& options, const db_generation_result_t& result, const capture_database_view_t& database,
    std::shared_ptr<const images::const_image_map_interface_t> image_map,
    const profile::jitted_code_map_wrapper_t& jitted_code) {
    percent_progress_monitor_wrapper_t monitor = factory.create_monitor(Helper::label);
    const std::filesystem::path sub_item = report_sub_item_path(result.capture, Helper::sub_item);
    // What a killed run left beside the report never holds a finished
    // report; it goes whether the report is then reused or rebuilt.
    if (std::filesystem::is_directory(report_root_path(result.capture))) {
        images::remove_image_metadata_staging_leftovers(sub_item);
    }

    if (may_reuse_report(options, result.regenerate_reports, sub_item)) {
        try {
            report_load_context_t load{result, image_map,
                                       std::make_unique<report_db::report_db_reader_t>(report_db::open_report_database(
                                           sub_item / "index.db", sub_item / "data.db")),
                                       cancellation};
            if (auto report = Helper::load(load)) {
                monitor.complete();
                return report;
            }
        } catch (const capture_service_unavailable_t&) {
            throw;
        } catch (const std::exception& error) {
            CORLITH_LOG(warn) << "The report in " << sub_item.string()
                              << " could not be read and is rebuilt: " << error.what();
        }
    }

    // Never mix files of the old report with the new one: the old directory
    // goes first, and when it cannot go the report fails.
    remove_report_directory(sub_item);

    progress_monitor_to_percent_progress_t<
        profile::backtrace_postprocess_step_t, profile::backtrace_postprocess_step_t::not_started,
        profile::backtrace_postprocess_step_t::finished, generator_detail::step_label_t<Helper>>
        progress(monitor);
    {
        // Also removes what killed runs left beside the report.
        images::image_metadata_staging_t staged(sub_item);
        images::warning_tracker_t warnings;
        std::optional<profile::jitted_resolver_t> resolver;
        if constexpr (Helper::jitted_code) {
            resolver.emplace(profile::make_jitted_image_description(sub_item / "jitdump", result.collected_jitdumps),
                             jitted_code);
        }
        bool pass_ran = false;
        bool passed = true;
        {
            const auto writer =
                report_db::create_report_database(staged.directory() / "index.db", staged.directory() / "data.db");
            if (generator_detail::has_pass_input<Helper>(database.root_keys)) {
                pass_ran = true;
                const auto report_directory = writer->add_directory(Helper::report_root_key);
                report_pass_context_t context{
                    factory,  executor,  cancellation,     options,  result,
                    database, image_map, report_directory, warnings, resolver ? &*resolver : nullptr,
                    progress};
                passed = Helper::run_pass(context);
            }
            if (passed) {
                writer->close();
            }
        }
        if (!passed) {
            if constexpr (Helper::warnings_after_failed_pass) {
                generator_detail::commit_warnings_only(sub_item, warnings);
            }
            progress.complete();
            monitor.complete();
            return nullptr;
        }
        if constexpr (Helper::jitted_code) {
            if (!result.collected_jitdumps.empty()) {
                write_jitted_code_metadata(*resolver, staged.directory() / "jitdump", jitdump_origin(result));
            }
        }
        if (pass_ran || Helper::warnings_without_pass) {
            generator_detail::write_warnings(warnings, staged.directory());
        }
        std::filesystem::permissions(staged.directory(), generator_detail::finished_directory_permissions,
                                     std::filesystem::perm_options::replace);
        staged.commit();
    }
    progress.complete();

    if (!generator_detail::has_report_data(sub_item)) {
        monitor.complete();
        return Helper::empty_report();
    }
    report_load_context_t load{result, std::move(image_map),
                               std::make_unique<report_db::report_db_reader_t>(
                                   report_db::open_report_database(sub_item / "index.db", sub_item / "data.db")),
                               cancellation};
    auto report_metadata = Helper::load(load);
    CORLITH_CHECK(report_metadata != nullptr);
    monitor.complete();
    return report_metadata;
}

}  // namespace corlith::analysis::report
