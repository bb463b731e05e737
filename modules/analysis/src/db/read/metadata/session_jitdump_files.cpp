/*
 * Resolves a set of jitdump path texts to the canonical paths of existing regular files. Absolute
 * paths may lie anywhere but must look like jitdump names, while relative ones are looked up under
 * the capture directory and must stay inside it. Paths that do not qualify are skipped, some with
 * a debug message.
 */
#include "analysis/db/read/metadata/session_jitdump_files.h"

#include <optional>
#include <system_error>

#include "core/logging/log.h"

namespace corlith::analysis {

namespace fs = std::filesystem;

namespace {

// Separates "nothing there" from real failures: canonical_regular_file skips the former and throws
// on the rest, such as a denied permission.
bool is_missing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

/// The canonical form of `path` when it names an existing regular file.
std::optional<fs::path> canonical_regular_file(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error) {
        if (is_missing(error)) {
            return std::nullopt;
        }
        throw fs::filesystem_error("cannot read the status of a jitdump file", path, error);
    }
    if (!fs::is_regular_file(status)) {
        if (fs::exists(status)) {
            CORLITH_LOG(debug) << "Ignoring jitdump path that is not a regular file: " << path.string();
        }
        return std::nullopt;
    }
    return fs::canonical(path);
}

// Compares whole components, so /a/capture/x is not inside /a/cap as a string prefix test would
// claim. The directory itself does not count as inside. Both paths must be canonical, or ".." and
// links would defeat the comparison.
bool lies_inside(const fs::path& path, const fs::path& directory) {
    auto inner = path.begin();
    for (const fs::path& part : directory) {
        if (inner == path.end() || *inner != part) {
            return false;
        }
        ++inner;
    }
    return inner != path.end();
}

bool is_jitdump_name(const fs::path& path) {
    const std::string text = path.string();
    return text.find("/jit") != std::string::npos && text.ends_with(".dump");
}

}  // namespace

std::set<fs::path> resolve_session_jitdump_files(const fs::path& capture_directory,
                                                 const std::set<std::string>& jitdump_paths) {
    std::set<fs::path> files;
    std::error_code error;
    // Canonical so that it can be compared with canonical file paths in lies_inside. A failure is
    // kept in error and affects relative paths only.
    const fs::path capture_root = fs::weakly_canonical(fs::absolute(capture_directory), error);
    for (const std::string& text : jitdump_paths) {
        const fs::path given(text);
        if (given.empty()) {
            continue;
        }
        if (given.is_absolute()) {
            const std::optional<fs::path> file = canonical_regular_file(given);
            if (!file.has_value()) {
                continue;
            }
            // The name is tested after links are resolved, so the target's name decides, not the
            // link's.
            if (!is_jitdump_name(*file)) {
                CORLITH_LOG(debug) << "Ignoring jitdump path that does not name a jitdump file: " << text;
                continue;
            }
            files.insert(*file);
            continue;
        }
        if (error) {
            continue;  // no capture directory to look in
        }
        const std::optional<fs::path> file = canonical_regular_file(capture_root / given);
        if (!file.has_value()) {
            continue;
        }
        if (!lies_inside(*file, capture_root)) {
            CORLITH_LOG(debug) << "Ignoring jitdump path outside the capture directory: " << text;
            continue;
        }
        // Different spellings of one file have the same canonical path, so the set keeps it once.
        files.insert(*file);
    }
    return files;
}

}  // namespace corlith::analysis
