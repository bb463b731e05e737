#pragma once

// Whether the image metadata written for a capture's jitted code is still
// current for the capture's JIT files.

#include <filesystem>
#include <set>

namespace corlith::analysis::images {

/// Whether the image metadata written earlier for the capture's jitted code in
/// `metadata_directory` ("functions.bin", "opcodes.bin") still matches `paths`:
/// the stored image hash equals `compute_image_hash(paths)`. Without that
/// metadata the answer is whether there are no JIT files. A wrong format word
/// of "opcodes.bin" or stream version of "functions.bin" raises the image
/// metadata reader's errors.
[[nodiscard]] bool check_jitdump_image_metadata(const std::filesystem::path& metadata_directory,
                                                const std::set<std::filesystem::path>& paths);

}  // namespace corlith::analysis::images
