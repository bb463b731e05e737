#include "analysis/report/generator_helpers.h"

#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "analysis/backtrace_postprocess/backtrace_postprocess.h"
#include "analysis/core/report_staging.h"
#include "analysis/images/const_image_map.h"
#include "analysis/images/image_metadata_staging.h"
#include "analysis/images/jitdump_metadata_writer.h"
#include "analysis/report/backtrace_report_loader.h"
#include "core/assertion.h"
#include "core/logging/log.h"
#include "core/progress/progress_monitor.h"
#include "core/xml/warnings_xml.h"
#include "db/read/db_page_file.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;

namespace {

template <typename Helper>
struct step_label_t {
    std::string_view operator()(profile::backtrace_postprocess_step_t) const { return Helper::label; }
};

/// The directory id of a child of the capture database's root.
std::optional<corlith::db::db_entry_id_t> find_capture_root_child(const capture_database_view_t& database,
                                                                  std::uint32_t key) {
    const auto root = database.metadata.directories.find(corlith::db::db_root_directory_id);
    if (root == database.metadata.directories.end()) {
        return std::nullopt;
    }
    const auto it = root->second.find(key);
    if (it == root->second.end()) {
        return std::nullopt;
    }
    return it->second;
}

void write_warnings(images::warning_tracker_t& warnings, const fs::path& directory) {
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
constexpr fs::perms finished_directory_permissions = fs::perms::owner_all | fs::perms::group_read |
                                                     fs::perms::group_exec | fs::perms::others_read |
                                                     fs::perms::others_exec;

/// Puts a directory holding only "warnings.xml" at `sub_item`.
void commit_warnings_only(const fs::path& sub_item, images::warning_tracker_t& warnings) {
    images::image_metadata_staging_t staged(sub_item);
    write_warnings(warnings, staged.directory());
    fs::permissions(staged.directory(), finished_directory_permissions, fs::perm_options::replace);
    staged.commit();
}

/// Whether both database files of a rebuilt report hold data.
bool has_report_data(const fs::path& sub_item) {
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

const jitdump::jitted_code_entry_t* find_code_entry(const jitdump::jitted_code_map_t& map,
                                                    const profile::jitted_code_key_t& key) {
    const auto process = map.processes.find(key.pid);
    if (process == map.processes.end()) {
        return nullptr;
    }
    for (const auto& generation : process->second.generations) {
        for (const auto& entry : generation.entries) {
            if (entry.code_index == key.code_index && entry.code_addr == key.code_addr) {
                return &entry;
            }
        }
    }
    return nullptr;
}

/// Where the capture's jitdump files are described as coming from.
fs::path jitdump_origin(const db_generation_result_t& result) {
    std::error_code error;
    if (fs::is_directory(result.capture.jitdumps_directory(), error)) {
        return result.capture.jitdumps_directory();
    }
    return result.collected_jitdumps.begin()->parent_path();
}

}  // namespace

void write_jitted_code_metadata(profile::jitted_resolver_t& resolver, const fs::path& directory,
                                const fs::path& origin) {
    const std::vector<profile::jitted_symbol_record_t> records = resolver.take_symbols();
    std::vector<images::resolved_jit_symbol_t> symbols;
    symbols.reserve(records.size());
    for (const auto& record : records) {
        const jitdump::jitted_code_entry_t* entry = find_code_entry(resolver.code_map().code_map, record.key);
        CORLITH_CHECK(entry != nullptr);
        symbols.push_back(
            images::make_resolved_jit_symbol(record.number, record.code_offset, record.code_offset, *entry));
    }
    images::image_metadata_header_t header;
    header.image_hash = resolver.image_hash();
    header.absolute_addresses = true;
    images::write_jitdump_image_metadata(directory, origin, symbols, {}, header);
}

// ---------------------------------------------------------------------------
// Helpers

bool backtrace_report_generation_helper_t::run_pass(report_pass_context_t& context) {
    const auto source_directory = find_capture_root_child(context.database, capture_root_key);
    CORLITH_CHECK(source_directory.has_value());
    CORLITH_CHECK(context.jitted_symbols != nullptr);
    const corlith::db::read::db_page_mmap_file_t data(context.database.data_file);
    const profile::backtrace_samples_source_t source{context.database.metadata, data, *source_directory};

    std::vector<const images::function_record_map_t*> all_images;
    if (const auto* map = dynamic_cast<const images::const_image_map_t*>(context.image_map.get())) {
        all_images = images::images_in_uid_order(*map);
    }
    profile::backtrace_postprocess_services_t services{context.warnings, context.image_map,
                                                       std::make_shared<images::image_map_mutable_state_t>(),
                                                       *context.jitted_symbols, all_images};
    return profile::postprocess_backtrace(context.executor, context.report_directory, context.result.metadata,
                                          services, context.options, context.progress, context.cancellation, source);
}

std::unique_ptr<samples_report_t> backtrace_report_generation_helper_t::load(report_load_context_t& context) {
    return load_backtrace_report(context.result, context.image_map, std::move(context.root), context.cancellation);
}

std::unique_ptr<samples_report_t> backtrace_report_generation_helper_t::empty_report() {
    return std::make_unique<backtrace_report_t>();
}

bool spe_report_generation_helper_t::run_pass(report_pass_context_t&) {
    throw capture_service_unavailable_t(
        "This build cannot generate the SPE report: the capture holds SPE data and the SPE report pass is missing");
}

std::unique_ptr<samples_report_t> spe_report_generation_helper_t::load(report_load_context_t&) {
    // Without the SPE report loader no earlier SPE report can be read; it is
    // rebuilt instead.
    return nullptr;
}

std::unique_ptr<samples_report_t> spe_report_generation_helper_t::empty_report() {
    return std::make_unique<empty_samples_report_t>();
}

bool cam_report_generation_helper_t::run_pass(report_pass_context_t&) {
    throw capture_service_unavailable_t(
        "This build cannot generate the CAM report: the capture holds CAM data and the CAM analysis is missing");
}

std::unique_ptr<capture_report_t> cam_report_generation_helper_t::load(report_load_context_t&) {
    return nullptr;
}

std::unique_ptr<capture_report_t> cam_report_generation_helper_t::empty_report() {
    return std::make_unique<empty_capture_report_t>();
}

// ---------------------------------------------------------------------------
// The frame

template <typename Helper>
std::unique_ptr<typename Helper::report_type> report_generator_t<Helper>::generate_report(
    percent_progress_monitor_factory_t& factory, executor_interface_t& executor,
    cancellation_predicate_t& cancellation, const analysis_options_t& options, const db_generation_result_t& result,
    const capture_database_view_t& database, std::shared_ptr<const images::const_image_map_interface_t> image_map,
    const profile::jitted_code_map_wrapper_t& jitted_code) {
    percent_progress_monitor_wrapper_t monitor = factory.create_monitor(Helper::label);
    const fs::path sub_item = report_sub_item_path(result.capture, Helper::sub_item);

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
            CORLITH_LOG(warn) << "The report in " << sub_item.string() << " could not be read and is rebuilt: "
                              << error.what();
        }
    }

    // Never mix files of the old report with the new one: the old directory
    // goes first, and when it cannot go the report fails.
    if (!safe_remove_all(sub_item)) {
        throw std::runtime_error("Could not remove the old report directory " + sub_item.string());
    }

    progress_monitor_to_percent_progress_t<profile::backtrace_postprocess_step_t,
                                           profile::backtrace_postprocess_step_t::not_started,
                                           profile::backtrace_postprocess_step_t::finished, step_label_t<Helper>>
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
            if (database.root_keys.contains(Helper::capture_root_key)) {
                pass_ran = true;
                const auto report_directory = writer->add_directory(Helper::report_root_key);
                report_pass_context_t context{factory,  executor, cancellation,
                                              options,  result,   database,
                                              image_map, report_directory, warnings,
                                              resolver ? &*resolver : nullptr, progress};
                passed = Helper::run_pass(context);
            }
            if (passed) {
                writer->close();
            }
        }
        if (!passed) {
            if constexpr (Helper::warnings_after_failed_pass) {
                commit_warnings_only(sub_item, warnings);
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
            write_warnings(warnings, staged.directory());
        }
        fs::permissions(staged.directory(), finished_directory_permissions, fs::perm_options::replace);
        staged.commit();
    }
    progress.complete();

    if (!has_report_data(sub_item)) {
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

template class report_generator_t<sampling_report_generation_helper_t<backtrace_report_generation_helper_t>>;
template class report_generator_t<sampling_report_generation_helper_t<spe_report_generation_helper_t>>;
template class report_generator_t<cam_report_generation_helper_t>;

}  // namespace corlith::analysis::report
