/*
 * Rebuilds the samples report in a staging directory and puts it in place only once it is
 * complete. The old report goes first, then the index and data files are written, then the
 * warnings gathered meanwhile, and the commit comes last. Returning false or throwing before the
 * commit leaves no report under the final name.
 */
#include "analysis/core/samples_report_builder.h"

#include <stdexcept>
#include <vector>

#include "analysis/core/capture_layout.h"
#include "analysis/images/image_metadata_staging.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "analysis/report_db/report_database.h"
#include "core/xml/warnings_xml.h"
#include "db/read/db_page_file.h"

namespace corlith::analysis {

namespace fs = std::filesystem;

namespace {

/// The capture database's backtrace directory, when it has one.
std::optional<corlith::db::db_entry_id_t> find_samples_directory(const corlith::db::db_metadata_tables_t& tables) {
    // Two lookups are needed: the root directory's children, then the backtrace key among them. A
    // miss at either level means there is nothing to process, which is not an error.
    const auto root = tables.directories.find(corlith::db::db_root_directory_id);
    if (root == tables.directories.end()) {
        return std::nullopt;
    }
    const auto it = root->second.find(db::write::backtrace_events_directory_key);
    if (it == root->second.end()) {
        return std::nullopt;
    }
    return it->second;
}

void write_warnings(images::warning_tracker_t& warnings, const fs::path& directory) {
    xml::warnings_xml_writer_t writer;
    {
        // The lock covers only the copy into the writer, so the file is written without holding
        // it.
        std::lock_guard lock(warnings.mutex);
        for (const auto& warning : warnings.warnings) {
            writer.add_warning_element(warning);
        }
    }
    writer.write(directory);
}

}  // namespace

bool rebuild_samples_report(const fs::path& sub_item, const samples_report_inputs_t& inputs,
                            executor_interface_t& executor, const analysis_options_t& options,
                            progress_monitor_t<profile::backtrace_postprocess_step_t>& progress,
                            cancellation_predicate_t& cancellation) {
    // Never mix files of the old report with the new one, and never leave a
    // stale report under the name once the rebuild has started.
    remove_report_directory(sub_item);

    // Also removes what killed runs left beside the report.
    images::image_metadata_staging_t staged(sub_item);
    images::warning_tracker_t warnings;
    {
        const auto writer =
            report_db::create_report_database(staged.directory() / "index.db", staged.directory() / "data.db");
        // With no backtrace directory the pass is skipped, but the empty database is still closed
        // and published, so the caller gets true and a report with no samples.
        if (const auto source_directory = find_samples_directory(inputs.database.metadata)) {
            const auto report_directory = writer->add_directory(report_db::report_root_type_key_t::samples);
            const corlith::db::read::db_page_mmap_file_t data(inputs.database.data_file);
            const profile::backtrace_samples_source_t source{inputs.database.metadata, data, *source_directory};
            profile::jitted_resolver_t resolver(
                profile::make_jitted_image_description(sub_item / "jitdump", inputs.jit_files), inputs.jitted_code);
            profile::backtrace_postprocess_services_t services{
                warnings, inputs.const_image_map, std::make_shared<images::image_map_mutable_state_t>(), resolver,
                inputs.all_images};
            // On false the writer is not closed and the staged directory is dropped uncommitted.
            if (!profile::postprocess_backtrace(executor, report_directory, inputs.model, services, options,
                                                progress, cancellation, source)) {
                return false;
            }
        }
        // Closed before the commit, so the database files are finished when they appear under the
        // final name.
        writer->close();
    }
    write_warnings(warnings, staged.directory());
    // Replaces the whole mode with rwxr-xr-x (0755) instead of adding bits to what the staging
    // directory had. Done before the commit, so the report never shows up with other permissions.
    fs::permissions(staged.directory(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::replace);
    staged.commit();
    return true;
}

}  // namespace corlith::analysis
