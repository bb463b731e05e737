#pragma once

// What converting a capture into its database produced, the reuse check of an
// existing database, and image processing under the installed services.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/db/read/capture_state.h"
#include "analysis/db/read/db_metadata_model.h"
#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "core/executors/executor.h"
#include "core/progress/percent_progress_monitor.h"
#include "core/types/build_id.h"
#include "db/db_feature_flags.h"

namespace corlith::analysis {

/// The outcome of database generation for one capture.
enum class analysis_result_t : std::int32_t {
    success = 0,
    cancelled = 1,
    invalid_capture_path = 2,
    unsupported_protocol_type = 3,
    unsupported_protocol_version = 4,
    failed_to_create_db_directory = 5,
    time_stamps_missing_for_multi_core_files = 6,
};

/// The printed name; "analysis_result_t(<n>)" for any other value.
std::ostream& operator<<(std::ostream& out, analysis_result_t value);

/// What image processing extracted from one image. Made by symbolisation;
/// kept with the database-generation result for report generation.
class processed_image_t {
public:
    virtual ~processed_image_t();
};

using processed_images_t = std::vector<std::unique_ptr<processed_image_t>>;

/// What database generation produced for one capture. Made once by the
/// converter, then read-only.
struct db_generation_result_t {
    db_generation_result_t(const capture_directory_t& capture, capture_state_t state,
                           std::unordered_map<std::string, build_id_t> referenced_images,
                           std::unordered_set<std::string> jitdump_paths, processed_images_t processed_images,
                           std::set<std::filesystem::path> collected_jitdumps, bool regenerate_reports);
    /// With the database's metadata already read.
    db_generation_result_t(const capture_directory_t& capture, db::read::db_metadata_model_t metadata,
                           std::unordered_map<std::string, build_id_t> referenced_images,
                           std::unordered_set<std::string> jitdump_paths, processed_images_t processed_images,
                           std::set<std::filesystem::path> collected_jitdumps, bool regenerate_reports);

    capture_directory_t capture;
    db::read::db_metadata_model_t metadata;
    std::unordered_map<std::string, build_id_t> referenced_images;
    std::unordered_set<std::string> jitdump_paths;
    processed_images_t processed_images;
    std::set<std::filesystem::path> collected_jitdumps;
    bool regenerate_reports = true;
};

using db_generation_outcome_t = std::pair<std::unique_ptr<db_generation_result_t>, analysis_result_t>;

/// Whether `index_file` is a database metadata file whose stored feature bits
/// `feature_flags` accept. False for a missing, non-regular, empty, short or
/// foreign file; only a failing mapping raises.
[[nodiscard]] bool is_db_metadata_file(const corlith::db::db_feature_flags_t& feature_flags,
                                       const std::filesystem::path& index_file);

/// The capture state of an existing database that may be reused: nothing
/// when `force` is set, when "index.db" or "data.db" is missing, when the
/// metadata file is not accepted or when "state.xml" cannot be read.
[[nodiscard]] std::optional<capture_state_t> find_reusable_database(const capture_directory_t& capture,
                                                                    const corlith::db::db_feature_flags_t& feature_flags,
                                                                    bool force);

/// Progress of image processing: image processing reports (images done,
/// total) and the monitor's percentage rises with it; the monitor is
/// completed once the percentage passes 99.
class image_progress_adapter_t {
public:
    explicit image_progress_adapter_t(percent_progress_monitor_t& monitor) noexcept : monitor_(monitor) {}
    void images_done(std::uint64_t done, std::uint64_t total);
    [[nodiscard]] std::uint64_t done() const noexcept { return done_; }
    [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
    /// The monitor itself, for labels and messages.
    [[nodiscard]] percent_progress_monitor_t& monitor() noexcept { return monitor_; }

private:
    percent_progress_monitor_t& monitor_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    std::uint8_t percent_ = 0;
    bool completed_ = false;
};

/// Extracts the metadata of a set of images, one after the other; nothing when
/// `cancelled` returned true before an image.
using image_processor_t = std::function<std::optional<processed_images_t>(
    const capture_directory_t& capture, const std::set<std::string>& image_paths, bool first_flag, bool second_flag,
    image_progress_adapter_t& progress, const std::function<bool()>& cancelled)>;

/// Processes the images of a capture with `processor` under one "Image
/// metadata processing" monitor. Nothing, and no monitor, for an empty set.
/// When processing stops early the cancellation predicate is set, so that
/// every other task of the capture stops too, and nothing is returned.
[[nodiscard]] std::optional<processed_images_t> process_images(const image_processor_t& processor,
                                                               percent_progress_monitor_factory_t& factory,
                                                               executor_interface_t& executor,
                                                               cancellation_predicate_t& cancelled,
                                                               const capture_directory_t& capture,
                                                               const std::set<std::string>& image_paths,
                                                               bool first_flag, bool second_flag);

}  // namespace corlith::analysis
