#pragma once

// The capture daemon's description of a capture (captured.xml) and its
// reader.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/types/counters.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace corlith::jubrelformat::capture {

/// Whether the capture's data files hold perf data.
enum class capture_protocol_type_t : std::int32_t { not_perf = 0, perf = 1 };

/// How the capture daemon processed backtraces.
enum class backtrace_processing_t : std::int32_t { none = 0, perf = 1, other = 2 };

/// The capture daemon's description of a capture (captured.xml).
struct captured_xml_t {
    std::string target_name;
    std::string target_os;
    std::string target_os_version;
    std::uint32_t sample_rate = 0;
    std::uint32_t cores = 0;
    std::uint32_t gpu_cores = 0;
    bool supports_live = false;
    bool local_capture = false;
    bool off_cpu_profiling = false;
    std::string error;
    std::set<std::uint32_t> gpu_ids;
    /// The recorded counters as captured.xml lists them, in file order.
    std::vector<counter_record_t> counters;
    /// SPE description id to the key of its source.
    std::map<std::string, std::uint32_t> spe_keys;
    std::uint64_t created = 0;
    std::int64_t live_energy_delta = 0;
    backtrace_processing_t backtrace_processing = backtrace_processing_t::other;
    capture_protocol_type_t protocol_type = capture_protocol_type_t::not_perf;
    std::int32_t protocol = 0;
    std::int32_t product = 0;
    std::string product_tag;
    std::int32_t corlith_version = 0;

    friend bool operator==(const captured_xml_t&, const captured_xml_t&) = default;
};

/// Reads a parsed captured.xml. A missing "captured" root raises
/// codec_exception_t code 6 "the specified path is invalid", a version other
/// than 1 code 6 "the version is invalid"; bad counter attributes fail in the
/// counter reader. Unknown elements and attributes are ignored.
[[nodiscard]] captured_xml_t parse_captured_xml(const tinyxml2::XMLDocument& document);

/// Loads and reads the captured.xml at `path`. A file that cannot be loaded
/// raises codec_exception_t code 6 "captured.xml could not be parsed.
/// XMLError=<n>" (a file that cannot be opened is error 4); a file above the
/// description-file size limit raises xml::description_file_too_large_t.
[[nodiscard]] captured_xml_t read_captured_xml(const std::filesystem::path& path);

}  // namespace corlith::jubrelformat::capture
