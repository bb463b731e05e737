#include "core/capture_directory.h"

#include <utility>

namespace corlith::analysis {

namespace {

std::filesystem::path capture_root(std::filesystem::path capture_path) {
    std::filesystem::path root = std::filesystem::weakly_canonical(std::filesystem::absolute(capture_path));
    // Cleaning by text keeps a trailing separator where the path ended in "."
    // or ".." beyond the existing parts; the root names the directory itself.
    while (!root.has_filename() && root.has_relative_path()) {
        root = root.parent_path();
    }
    return root;
}

}  // namespace

capture_directory_t::capture_directory_t(std::filesystem::path capture_path)
    : root_(capture_root(std::move(capture_path))),
      database_directory_(root_ / "db"),
      index_file_(database_directory_ / "index.db"),
      data_file_(database_directory_ / "data.db"),
      images_directory_(root_ / "images"),
      jitdumps_directory_(root_ / "jitdumps"),
      debug_files_directory_(images_directory_ / "debug-files"),
      nxstats_directory_(root_ / "nxstats") {}

}  // namespace corlith::analysis
