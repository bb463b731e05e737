#pragma once

// The jitdump files a capture's session settings name that exist on this
// machine.

#include <filesystem>
#include <set>
#include <string>

namespace corlith::analysis {

/// Turns the jitdump path texts of a capture's session settings into the set
/// of files that exist on this machine (canonical paths, no duplicates).
///
/// The texts come from the capture and are not trusted: a relative text is
/// looked up only under `capture_directory` (never the working directory) and
/// kept only when its canonical path lies inside the canonical capture
/// directory; an absolute text is kept only when its canonical target is a
/// regular file whose path contains "/jit" and ends ".dump". Anything else,
/// directories and missing files included, adds nothing (one DEBUG line for a
/// rejected existing path). File system errors other than "not found"
/// propagate as std::filesystem::filesystem_error.
[[nodiscard]] std::set<std::filesystem::path> resolve_session_jitdump_files(
    const std::filesystem::path& capture_directory, const std::set<std::string>& jitdump_paths);

}  // namespace corlith::analysis
