#pragma once

// What database generation takes from a capture's session.xml and its image
// and jitdump folders.

#include <filesystem>
#include <set>
#include <string>
#include <unordered_set>

#include "analysis/analysis_options.h"
#include "core/capture_directory.h"

namespace corlith::jubrelformat::capture {

/// What database generation takes from a capture's session.xml and its own
/// image and jitdump folders.
struct analysis_session_parameters_t {
    /// File names of the images to analyse.
    std::set<std::string> image_names;
    /// Absolute paths of the JIT dump files to use.
    std::set<std::filesystem::path> jitdump_paths;
    /// The capture has a session.xml that is a regular file and was read
    /// without error.
    bool has_session_xml = false;

    friend bool operator==(const analysis_session_parameters_t&, const analysis_session_parameters_t&) = default;
};

/// The session parameters of a capture: the enabled images of session.xml
/// (plus, with the all-images switch, every non-empty file of the capture's
/// "images" folder) and its JIT dump files that exist (plus, with the
/// all-jitdumps switch, every non-empty file of its "jitdumps" folder).
/// A capture without session.xml takes the file's defaults. Never throws for
/// a session.xml that cannot be read: that is logged at WARN ("Failed to
/// parse session xml :" and the reason) and gives empty parameters.
[[nodiscard]] analysis_session_parameters_t read_session_parameters(const analysis::capture_directory_t& capture,
                                                                    const analysis::analysis_options_t& options);

/// Records the images that image search found in the capture's session.xml:
/// an "image" element whose path is a found name is enabled, other found
/// names are appended as enabled "image" elements, and the document gets an
/// XML declaration when it has none. The file is replaced atomically (a new
/// file beside it, flushed, then renamed over it with the old permission
/// bits), so it is always the old or the new document; a failed write leaves
/// the old file and raises codec_exception_t code 0 "session.xml could not be
/// written due to <reason>". A capture without session.xml is left alone (a
/// DEBUG line). A session.xml that cannot be read raises codec_exception_t
/// code 22.
void update_session_xml_found_files(const analysis::capture_directory_t& capture,
                                    const std::unordered_set<std::string>& found_names);

}  // namespace corlith::jubrelformat::capture
