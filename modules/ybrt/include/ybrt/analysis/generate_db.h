#pragma once

// Turns a YBRT capture (ybrt-trace.xml and the trace files of its cores)
// into the capture's analysis database and side files, and writes the image
// metadata of the images that its mappings file names.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/analysis_options.h"
#include "analysis/db/read/capture_state.h"
#include "analysis/db_generation/db_generation_result.h"
#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "core/executors/executor.h"
#include "ybrt/mappings_file/mappings_file.h"

namespace corlith::ybrt {

/// The image metadata directories of the images named by the symbols files
/// of `contexts`, below `image_metadata_root`: one per file name, written
/// from the first mapping that names it (a later `relative` mapping can only
/// widen its extent). Each directory is built beside its final path and put
/// in place when complete. An image whose symbols file lists no symbol gets
/// no directory. Raises ybrt_exception_t for a file name that is not one
/// (empty, "." or ".."), a symbol below an absolute image's start, a
/// directory that cannot be made and a file the system refuses to write.
void write_ybrt_image_metadata(const std::vector<mapping_context_t>& contexts,
                               const std::filesystem::path& image_metadata_root);

/// Moves its arguments into a new generation result.
[[nodiscard]] std::unique_ptr<analysis::db_generation_result_t> make_db_generation_result(
    const analysis::capture_directory_t& capture, analysis::capture_state_t state,
    std::unordered_map<std::string, build_id_t> image_map, std::unordered_set<std::string> string_set,
    analysis::processed_images_t processed_images, std::set<std::filesystem::path> ordered_set,
    bool images_changed);

/// The generation itself, run as a task. Returns `failed_to_create_db_directory`
/// for a description without data files and after any ybrt_exception_t
/// (logged; the database directory is removed), and
/// `time_stamps_missing_for_multi_core_files` for several cores whose files
/// are not all timed. index.db and data.db are complete before the side
/// files are written, and state.xml is written last.
[[nodiscard]] analysis::db_generation_outcome_t ybrt_db_generation_main(
    percent_progress_monitor_factory_t& factory, executor_interface_t& executor,
    cancellation_predicate_t& cancellation, const analysis::capture_directory_t& capture,
    const analysis::analysis_options_t& options);

/// The converter of YBRT captures: reuses a complete database unless told to
/// clean, else removes what is at the database path (never following a
/// symbolic link) and generates it on the calling thread.
[[nodiscard]] analysis::db_generation_outcome_t generate_ybrt_db(const analysis::capture_directory_t& capture,
                                                                 const analysis::analysis_options_t& options,
                                                                 cancellation_predicate_t& cancellation,
                                                                 executor_interface_t& executor);

/// Removes `path` (a symbolic link goes as a link) with up to 10 attempts,
/// pausing 100 ms after an attempt that fails because the file is busy.
/// Raises ybrt_exception_t naming the path and the system error when
/// something is still there afterwards.
void remove_database_directory(const std::filesystem::path& path);

}  // namespace corlith::ybrt
