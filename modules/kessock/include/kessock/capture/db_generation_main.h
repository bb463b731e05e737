#pragma once

// Turns the kessock.raw file of a capture directory into the capture's
// analysis database and its side files.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/db_generation/db_generation_result.h"
#include "analysis/images/warning_tracker.h"
#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "core/progress/progress_monitor.h"
#include "core/xml/warnings_xml.h"
#include "kessock/codec/v1/header_data.h"

namespace corlith::kessock::capture {

enum class kessock_progress_step_t : std::uint32_t {
    initial = 0,
    indexing = 1,
    database_generation = 2,
    complete = 3,
};

/// "Indexing capture", "Database generation"; empty for any other step.
[[nodiscard]] std::string_view kessock_progress_step_label(kessock_progress_step_t step) noexcept;

struct kessock_progress_step_label_helper_t {
    [[nodiscard]] std::string_view operator()(kessock_progress_step_t step) const noexcept {
        return kessock_progress_step_label(step);
    }
};

using kessock_progress_monitor_t = progress_monitor_t<kessock_progress_step_t>;
using kessock_percent_progress_t =
    progress_monitor_to_percent_progress_t<kessock_progress_step_t, kessock_progress_step_t::initial,
                                           kessock_progress_step_t::complete, kessock_progress_step_label_helper_t>;

/// The image file names of the capture's images directory (regular,
/// non-empty files) and one mapping at task 0 per executable section of each.
/// A file that is not an object file is skipped with a WARN.
struct capture_image_sections_t {
    std::set<std::string> names;
    std::vector<codec::v1::mmap_entry_t> mappings;
};
[[nodiscard]] capture_image_sections_t scan_capture_image_sections(const corlith::analysis::capture_directory_t& capture);

/// Cluster id -> name; the first name of an id wins.
[[nodiscard]] std::map<std::uint32_t, std::string> build_cluster_name_map(
    const std::map<std::uint32_t, std::string>& cluster_names);

/// One "warning" element per tracked warning, in the tracker's order.
void add_warning_elements(analysis::images::warning_tracker_t& tracker, xml::warnings_xml_writer_t& document);

/// Generates the database of `capture`. Success leaves index.db, data.db and
/// the side files in the database directory, state.xml written last.
[[nodiscard]] analysis::analysis_result_t kessock_db_generation_main(const corlith::analysis::capture_directory_t& capture,
                                                                     kessock_progress_monitor_t& progress,
                                                                     const cancellation_predicate_t& cancellation);

}  // namespace corlith::kessock::capture
