#pragma once

// The description of a YBRT capture, ybrt-trace.xml: its clusters and cores,
// the trace files of each core, and the capture's side files and options.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corlith::ybrt {

struct core_description_t {
    std::uint32_t cluster_id = 0;
    std::string name;
    std::uint32_t cpuid = 0;
    /// 0xFFFFFFFF when the attribute is absent.
    std::uint32_t relativeid = 0xFFFFFFFFU;
};

struct ybrt_trace_description_t {
    std::string name;
    std::uint64_t created_on = 0;
    /// The trace files of each core, in document order.
    std::map<std::uint32_t, std::vector<std::filesystem::path>> data_files;
    std::map<std::uint32_t, std::string> clusters;
    std::map<std::uint32_t, core_description_t> cores;
    std::optional<std::filesystem::path> pid_tid_mapping_file;
    std::optional<std::filesystem::path> memory_mapping_file;
    bool collect_linux_syscalls = false;
    std::int64_t sampling_period = 1000;
    bool random_jitter = false;
};

/// Reads the description at `path`. Relative paths in it are taken from the
/// file's directory; every named file must exist. Throws ybrt_exception_t.
/// Files named outside the capture directory are read, and each is logged at
/// WARN once.
[[nodiscard]] ybrt_trace_description_t read_ybrt_trace_xml(const std::filesystem::path& path);

/// Whether every data file's header has content flag bit 6 (usable
/// timestamps). Opens each file; its failures propagate.
[[nodiscard]] bool all_data_files_have_timestamps(const ybrt_trace_description_t& description);

/// Logs "reading <path> from outside the capture directory" at WARN when
/// `resolved` lies outside `directory`, once per path in `seen`.
void warn_when_outside(const std::filesystem::path& directory, const std::filesystem::path& resolved,
                       std::vector<std::filesystem::path>& seen);

}  // namespace corlith::ybrt
