#pragma once

// Where report generation reads and writes below a capture directory. Every
// report lives in its own sub-item directory of "report-new"; the engine
// export lives in "report-new/quvex".

#include <cstdint>
#include <filesystem>

#include "analysis/db_generation/db_generation_result.h"
#include "core/capture_directory.h"

namespace corlith::analysis {

/// The kinds of report directory below the report root.
enum class report_sub_item_t : std::uint32_t {
    samples = 0,
    spe = 1,
    cam = 2,
};

[[nodiscard]] std::filesystem::path report_root_path(const capture_directory_t& capture);
/// The report root joined with "samples", "spe" or "cam"; any other value
/// fails "Unexpected report_sub_item_t".
[[nodiscard]] std::filesystem::path report_sub_item_path(const capture_directory_t& capture, report_sub_item_t item);
[[nodiscard]] std::filesystem::path report_index_path(const capture_directory_t& capture, report_sub_item_t item);
[[nodiscard]] std::filesystem::path report_data_path(const capture_directory_t& capture, report_sub_item_t item);
/// The image metadata of the capture's jitted code kept with a report.
[[nodiscard]] std::filesystem::path jitdump_directory_path(const capture_directory_t& capture,
                                                           report_sub_item_t item);
[[nodiscard]] std::filesystem::path export_root_path(const capture_directory_t& capture);
[[nodiscard]] std::filesystem::path export_metadata_path(const capture_directory_t& capture);
[[nodiscard]] std::filesystem::path export_timeline_path(const capture_directory_t& capture);
[[nodiscard]] std::filesystem::path export_cam_path(const capture_directory_t& capture);

[[nodiscard]] inline std::filesystem::path report_root_path(const db_generation_result_t& result) {
    return report_root_path(result.capture);
}
[[nodiscard]] inline std::filesystem::path report_sub_item_path(const db_generation_result_t& result,
                                                                report_sub_item_t item) {
    return report_sub_item_path(result.capture, item);
}

/// Removes `path` and everything below it. Symbolic links are removed as
/// links, never followed. True when nothing is left under the path (also when
/// there was nothing); false on any error, with nothing thrown.
[[nodiscard]] bool safe_remove_all(const std::filesystem::path& path) noexcept;

/// Takes an old report directory away before its report is rebuilt: the
/// directory is first renamed aside in one step, into a directory named for
/// this process (`images::image_metadata_aside_base`) that the next rebuild
/// removes once this process is gone, then removed there without following
/// a link, so a process killed meanwhile never leaves a partly removed report
/// under the name. Nothing there is fine. When the directory cannot be taken away or
/// removed completely the call throws std::runtime_error naming `sub_item`.
void remove_report_directory(const std::filesystem::path& sub_item);

}  // namespace corlith::analysis
