#pragma once

// Probing a candidate image file for the image locator: its debug link and
// build id.

#include <filesystem>
#include <optional>

#include "elfdwarf/image_file.h"

namespace corlith::analysis::images {

/// The debug link and build id of the image at `path`. An image that cannot
/// be read as ELF is logged at WARN and gives nothing; other errors (a file
/// that cannot be opened or mapped) reach the caller.
[[nodiscard]] std::optional<elfdwarf::debug_identity_t> probe_image_file(const std::filesystem::path& path);

}  // namespace corlith::analysis::images
