#pragma once

// The capture daemon's session.xml: its settings and its reader.

#include <cstdint>
#include <set>
#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}

namespace corlith::xml {

/// How the capture daemon buffered the capture.
enum class session_buffer_mode_t : std::uint8_t { streaming = 0, small = 1, normal = 2, large = 3 };
/// The capture's timer resolution.
enum class session_resolution_mode_t : std::uint8_t { normal = 0, high = 1, ultrahigh = 2, summary = 3 };
/// The sampling rate the capture was recorded with.
enum class session_sample_rate_t : std::uint8_t { none = 0, low = 1, normal = 2, high = 3 };

/// The settings a capture was recorded with (session.xml), with the images
/// and JIT dump files chosen for analysis. A capture without the file has
/// exactly these defaults.
struct session_xml_t {
    std::string adb_path;
    std::string capture_command;
    std::string capture_user;
    std::string capture_working_dir;
    std::string target;
    /// Paths of enabled "image" elements (empty paths left out).
    std::set<std::string> image_paths;
    /// Paths of used "jitdump" elements (empty paths left out).
    std::set<std::string> jitdump_paths;
    std::uint32_t live_rate = 0;
    session_buffer_mode_t buffer_mode = session_buffer_mode_t::streaming;
    session_resolution_mode_t resolution = session_resolution_mode_t::normal;
    session_sample_rate_t sample_rate = session_sample_rate_t::normal;
    /// The negation of "keep".
    bool do_not_keep = false;
    bool call_stack_unwinding = true;
    bool exclude_kernel_events = false;
    bool generate_spe_log = false;
    bool parse_debug_info = true;
    bool stop_mostek = false;
    bool use_efficient_ftrace = false;

    friend bool operator==(const session_xml_t&, const session_xml_t&) = default;
};

/// Reads a parsed session.xml. Every rejected input raises codec_exception_t
/// code 22: a missing "session" root ("the specified path is invalid"), a
/// version other than 1 or 2 ("the version is invalid"), a resolution
/// attribute of the other version ("invalid resolution_mode attribute",
/// "invalid high_resolution attribute"), and an unknown word for
/// "buffer_mode", "resolution_mode" or "sample_rate" ("invalid buffer_mode",
/// "invalid resolution_mode", "invalid sample_rate").
[[nodiscard]] session_xml_t parse_session_xml(const tinyxml2::XMLDocument& document);

/// Checks the "session" root element (null when the document has none) and
/// gives its version, 1 or 2; raises the first two errors above.
std::uint32_t check_session_root(const tinyxml2::XMLElement* root);

}  // namespace corlith::xml
