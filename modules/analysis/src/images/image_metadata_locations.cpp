/*
 * Walks a metadata root on disk and lists the directories that hold both functions.bin and
 * opcodes.bin. Names are built up on the way down: the first level gives the image name and deeper
 * levels are joined with slashes into the entry name, so root/a/b/c yields a and b/c. A separate
 * function prints one location as text.
 */
#include "analysis/images/image_metadata_locations.h"

#include <string>
#include <utility>

#include "analysis/images/image_metadata_staging.h"
#include "core/logging/log.h"

namespace corlith::analysis::images {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
    // Any kind of object counts, a dangling link included.
    return fs::exists(fs::symlink_status(path));
}

struct pending_t {
    fs::path directory;
    std::string image_name;
    std::string entry_name;
};

}  // namespace

std::vector<image_description_t> list_image_metadata_locations(const fs::path& root) {
    std::vector<image_description_t> locations;
    // A missing root gives an empty list, not an error. Unlike the levels below, the root itself
    // may be a link, because status follows it.
    if (!fs::is_directory(fs::status(root))) {
        return locations;
    }
    // Depth first with an explicit stack; children are pushed in reverse so
    // that they are taken in directory order. Only real directories are
    // entered, never links, so the walk stays below the root and ends.
    std::vector<pending_t> stack;
    const auto push_children = [&stack](const fs::path& directory, const std::string& image_name,
                                        const std::string& entry_name, bool top) {
        std::vector<pending_t> children;
        for (const auto& entry : fs::directory_iterator(directory)) {
            const std::string name = entry.path().filename().string();
            // is_directory follows links, so the is_symlink test is what keeps them out. Skipping
            // a staging name skips its whole subtree.
            if (is_image_metadata_staging_name(name) || !entry.is_directory() || entry.is_symlink()) {
                continue;
            }
            if (top) {
                children.push_back({entry.path(), name, {}});
            } else {
                children.push_back({entry.path(), image_name, entry_name.empty() ? name : entry_name + "/" + name});
            }
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            stack.push_back(std::move(*it));
        }
    };
    push_children(root, {}, {}, true);
    while (!stack.empty()) {
        // Taken out by move before the pop, since push_children can grow the stack and would
        // invalidate a reference into it.
        pending_t current = std::move(stack.back());
        stack.pop_back();
        // A match ends the descent, so metadata nested below a listed directory is not reported.
        if (present(current.directory / "functions.bin") && present(current.directory / "opcodes.bin")) {
            locations.push_back({current.directory, current.image_name, current.entry_name});
            continue;
        }
        push_children(current.directory, current.image_name, current.entry_name, false);
    }
    return locations;
}

void format_image_metadata_location(std::ostream& out, const image_description_t& location) {
    out << "{ metadata_dir=";
    logging::detail::write_quoted_path(out, location.metadata_dir);
    out << ", image_name=" << location.image_name << ", entry_name=" << location.entry_name << " }";
}

}  // namespace corlith::analysis::images
