#pragma once

// The options of one capture's database and report generation, as the
// command line sets them.

#include <cstdint>
#include <vector>

namespace corlith::analysis {

/// The options of one capture's database and report generation, derived from
/// the command line for each capture.
struct analysis_options_t {
    bool clean = false;
    bool clean_report = false;
    bool all_images = true;
    bool all_jitdumps = true;
    bool backtrace = true;
    bool spe = true;
    bool cam = true;
    bool quarv_export = false;
    /// The two flags handed to image processing; always false and true here.
    bool image_processing_first = false;
    bool image_processing_second = true;
    std::vector<std::int64_t> bin_durations;
    bool export_cam_parquet = false;
    bool vavuziz_all_symbols = true;
    /// Trace-file captures: time records by counting instructions even when
    /// the trace has timestamps. Never set from the command line.
    bool cycle_counting = false;
};

}  // namespace corlith::analysis
