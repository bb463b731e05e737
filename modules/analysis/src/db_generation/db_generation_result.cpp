/*
 * Decides whether a capture's existing database can be used again, bundles the products of a
 * database build, and runs an image processor under a progress monitor. Reuse is a chain of early
 * exits, from plain file checks through the metadata header to the saved capture state. Image
 * processing is handed in as a callable; image_progress_adapter_t turns its image counts into
 * percentages, and the cancellation predicate carries a stop in both directions.
 */
#include "analysis/db_generation/db_generation_result.h"

#include <system_error>

#include "core/mapped_file.h"
#include "db/read/db_metadata_file.h"

namespace corlith::analysis {

namespace fs = std::filesystem;

std::ostream& operator<<(std::ostream& out, analysis_result_t value) {
    switch (value) {
        case analysis_result_t::success: return out << "success";
        case analysis_result_t::cancelled: return out << "cancelled";
        case analysis_result_t::invalid_capture_path: return out << "invalid_capture_path";
        case analysis_result_t::unsupported_protocol_type: return out << "unsupported_protocol_type";
        case analysis_result_t::unsupported_protocol_version: return out << "unsupported_protocol_version";
        case analysis_result_t::failed_to_create_db_directory: return out << "failed_to_create_db_directory";
        case analysis_result_t::time_stamps_missing_for_multi_core_files:
            return out << "time_stamps_missing_for_multi_core_files";
    }
    // Reached for a value without an enumerator, such as one cast from an integer: 7 prints as
    // analysis_result_t(7).
    return out << "analysis_result_t(" << static_cast<std::int32_t>(value) << ")";
}

processed_image_t::~processed_image_t() = default;

db_generation_result_t::db_generation_result_t(const capture_directory_t& capture_directory, capture_state_t state,
                                               std::unordered_map<std::string, build_id_t> referenced_images_in,
                                               std::unordered_set<std::string> jitdump_paths_in,
                                               processed_images_t processed_images_in,
                                               std::set<fs::path> collected_jitdumps_in, bool regenerate)
    : capture(capture_directory),
      metadata(capture_directory.database_directory(), std::move(state)),
      referenced_images(std::move(referenced_images_in)),
      jitdump_paths(std::move(jitdump_paths_in)),
      processed_images(std::move(processed_images_in)),
      collected_jitdumps(std::move(collected_jitdumps_in)),
      regenerate_reports(regenerate) {}

// Takes a metadata model that already exists, where the other constructor builds one from the
// capture's database directory and the state.
db_generation_result_t::db_generation_result_t(const capture_directory_t& capture_directory,
                                               db::read::db_metadata_model_t metadata_in,
                                               std::unordered_map<std::string, build_id_t> referenced_images_in,
                                               std::unordered_set<std::string> jitdump_paths_in,
                                               processed_images_t processed_images_in,
                                               std::set<fs::path> collected_jitdumps_in, bool regenerate)
    : capture(capture_directory),
      metadata(std::move(metadata_in)),
      referenced_images(std::move(referenced_images_in)),
      jitdump_paths(std::move(jitdump_paths_in)),
      processed_images(std::move(processed_images_in)),
      collected_jitdumps(std::move(collected_jitdumps_in)),
      regenerate_reports(regenerate) {}

bool is_db_metadata_file(const corlith::db::db_feature_flags_t& feature_flags, const fs::path& index_file) {
    std::error_code error;
    const fs::file_status status = fs::status(index_file, error);
    if (error || !fs::is_regular_file(status)) {
        return false;
    }
    // An empty file has no header to look at, so it is refused before a mapping is opened.
    const std::uintmax_t size = fs::file_size(index_file, error);
    if (error || size == 0) {
        return false;
    }
    const mapped_file_t mapping = mapped_file_open(
        index_file, make_source_location("modules/db/include/db/read/db_metadata_file",
                                         sizeof("modules/db/include/db/read/db_metadata_file") - 1, 0));
    mapping.prefetch();
    const std::span<const std::uint8_t> bytes = mapping.contents();
    // The header check comes first, so feature bits are taken from bytes that passed it. With 0x1A
    // wanted, a file with 0x1F is accepted and one with 0x0A is not.
    return corlith::db::is_db_metadata_header(bytes) &&
           feature_flags.is_compatible(corlith::db::db_metadata_feature_bits(bytes));
}

std::optional<capture_state_t> find_reusable_database(const capture_directory_t& capture,
                                                      const corlith::db::db_feature_flags_t& feature_flags,
                                                      bool force) {
    if (force) {
        return std::nullopt;
    }
    std::error_code error;
    // A failed query makes is_regular_file return false here instead of throwing, so it counts as
    // no reusable database.
    if (!fs::is_regular_file(capture.index_file(), error) || !fs::is_regular_file(capture.data_file(), error)) {
        return std::nullopt;
    }
    if (!is_db_metadata_file(feature_flags, capture.index_file())) {
        return std::nullopt;
    }
    return read_capture_state_xml(capture.database_directory());
}

void image_progress_adapter_t::images_done(std::uint64_t done, std::uint64_t total) {
    done_ = done;
    total_ = total;
    // With a zero total, done >= total would hold at once and report 100 percent, so that case
    // leaves early; the counts are stored beforehand all the same.
    if (completed_ || total == 0) {
        return;
    }
    // Integer division rounds down: 2 of 3 gives 66, and 100 comes out only when done reaches
    // total.
    const std::uint64_t percent = done >= total ? 100 : done * 100 / total;
    // Lower or equal values are not passed on, so the reported progress does not go back.
    if (percent > percent_) {
        percent_ = static_cast<std::uint8_t>(percent);
        monitor_.set_percent(percent_);
    }
    if (percent_ > 99) {
        completed_ = true;
        monitor_.complete();
    }
}

std::optional<processed_images_t> process_images(const image_processor_t& processor,
                                                 percent_progress_monitor_factory_t& factory,
                                                 executor_interface_t& /*executor*/,
                                                 cancellation_predicate_t& cancelled,
                                                 const capture_directory_t& capture,
                                                 const std::set<std::string>& image_paths, bool first_flag,
                                                 bool second_flag) {
    // This empty result leaves the predicate untouched, unlike a stopped run, so a caller can tell
    // the two apart by it.
    if (image_paths.empty()) {
        return std::nullopt;
    }
    percent_progress_monitor_wrapper_t monitor = factory.create_monitor("Image metadata processing");
    image_progress_adapter_t progress(monitor);
    std::optional<processed_images_t> images =
        processor(capture, image_paths, first_flag, second_flag, progress, [&cancelled]() { return cancelled.is_set(); });
    // An empty result counts as a stop whatever led to it, and setting the predicate passes that
    // on to its other users.
    if (!images) {
        cancelled.set();
    }
    // The adapter may have completed the monitor already at 100 percent; the tests expect a single
    // completion event even then.
    monitor.complete();
    return images;
}

}  // namespace corlith::analysis
