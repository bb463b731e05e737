#pragma once

// Names of report groups and captures, the report files of a group, and how
// they are opened in the output directory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/report/profile_report.h"
#include "core/output_stream.h"
#include "core/types/counters.h"

namespace corlith::analysis::report {

/// EBS key -> the counters that sample with it.
using ebs_counter_map_t = std::unordered_map<std::uint32_t, std::vector<const counter_basic_properties_t*>>;

/// The sampling counters of the capture by their key: every static counter
/// with EBS samples, each distinct title and name once per key. The map
/// refers into `counters`.
[[nodiscard]] ebs_counter_map_t ebs_counters_by_key(const db::read::db_counters_metadata_t& counters);

/// "off_cpu", "metrics", "periodic_sampling", "spe", "spe_multi_cluster";
/// for an EBS group "ebs-" + title + "-" + name of its counter with every
/// byte outside [a-z0-9] lower-cased or turned into '-', or
/// "unknown_ebs_counter-" + key when the key has no counter. A key with
/// several counters fails "map.size() <= 1".
[[nodiscard]] std::string report_group_name(profiling_report_group_t group, const ebs_counter_map_t& ebs_counters);

/// The stem of the capture directory (made absolute and weakly canonical);
/// for a path ending in "." or ".." the stem of its parent.
[[nodiscard]] std::string capture_name(const std::filesystem::path& capture_path);

/// "functions-<capture>-<group>.csv" and "callpaths-<capture>-<group>.csv".
[[nodiscard]] std::string functions_file_name(std::string_view capture, std::string_view group);
[[nodiscard]] std::string callpaths_file_name(std::string_view capture, std::string_view group);
/// "<kind>-<capture>-<group>-<image>[-<entry>].csv" with image and entry
/// made safe for a file name; kind is "disassembly" or "sources".
[[nodiscard]] std::string image_file_name(std::string_view kind, std::string_view capture, std::string_view group,
                                          std::string_view image_name, std::string_view entry_name);

/// Makes sure the output directory exists, creating one level when missing;
/// fails with the assertion "boost::filesystem::is_directory(options.csv_path)
/// || boost::filesystem::create_directory(options.csv_path)".
void ensure_csv_directory(const std::filesystem::path& csv_path);

/// Opens `file_name` in the output directory (atomically replaced when
/// closed). Fails "Failed to open " + path.
[[nodiscard]] output_file_stream_ptr_t open_report_file(const std::filesystem::path& csv_path,
                                                        std::string_view file_name);

}  // namespace corlith::analysis::report
