#pragma once

// The command line of cr-vavuziz: its parsed options, their parser, the usage
// text and the analysis options made from them.

#include <boost/regex.hpp>

#include "analysis/analysis_options.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace corlith {

/// Which keys samples are grouped by in the reports.
struct grouping_set_t {
    bool core = false;
    bool process = false;
    bool thread = true;
};

/// The parsed command line of cr-vavuziz, holding its defaults before parsing.
struct options_t {
    std::vector<std::string> capture_paths;
    std::vector<std::filesystem::path> image_search_paths;
    std::vector<std::filesystem::path> jitdump_search_paths;
    std::vector<boost::regex> pid_name_filters;
    std::vector<boost::regex> tid_name_filters;
    std::vector<boost::regex> core_name_filters;
    /// number -> "inverted" (given with a leading '!': exclude instead of select)
    std::unordered_map<std::int32_t, bool> pid_filters;
    std::unordered_map<std::int32_t, bool> tid_filters;
    std::unordered_map<std::uint64_t, bool> upid_filters;
    std::unordered_map<std::uint64_t, bool> utid_filters;
    std::unordered_map<std::uint32_t, bool> core_filters;
    grouping_set_t grouping;
    /// Nanoseconds from the start of the capture; valid when has_between.
    std::int64_t between_from = 0;
    std::int64_t between_to = 0;
    bool has_between = false;
    /// Output directory of the CSV files; empty for no output.
    std::filesystem::path csv_path = ".";
    std::int64_t metric_nesting_threshold = 1;
    /// 0 lets the thread pool choose its size from the processor count.
    std::uint64_t num_threads = 0;
    /// Ascending, without duplicates.
    std::vector<std::int64_t> bin_durations;
    bool export_cam_parquet = false;
    /// Unset: decided per capture.
    std::optional<bool> filter_kernel_addresses;
    bool clean = false;
    bool clean_report = false;
    bool serialize = false;
    bool all_images = true;
    bool all_jitdumps = true;
    bool top_down = true;
    bool print_results = false;
    bool backtrace = true;
    bool spe = true;
    bool cam = true;
    bool report = true;
    bool all_columns = false;
    bool include_empty_columns = false;
    bool include_raw_counter = false;
    bool use_inlines = false;
    bool list_images = false;
    std::optional<std::filesystem::path> images_list_path;
    bool verbose = false;
    bool filter_callpaths = true;
    bool disassemble = false;
    bool annotate_source = false;
    bool output_total_columns = true;
    bool output_self_columns = true;
    bool quarv_export = false;
    bool clamp_percentages = true;
    bool include_child_processes = false;
    bool vavuziz_all_symbols = true;
};

/// A malformed filter value on the command line.
class argument_parse_error_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Parses `count` UTF-8 arguments (the command line without the program path)
/// into `options`, which holds its defaults. Returns true on success; false
/// after logging an ERROR line that says why; throws argument_parse_error_t for
/// malformed filter values. "-h"/"--help" writes the usage text to standard
/// output and ends the process with exit code 0.
bool parse_arguments(const char* const* arguments, std::size_t count, options_t& options);

/// The usage text printed by "--help".
void write_usage(std::ostream& out);

/// Derives the per-capture options from the command line.
[[nodiscard]] analysis::analysis_options_t make_analysis_options(const options_t& options);

}  // namespace corlith
