#pragma once

// The image list file of --output-list-images: every executable image and
// jitdump file the capture's samples use, as one line of JSON.

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/types/build_id.h"

namespace corlith::analysis::report {

/// Image path (bytes) -> build id (possibly empty).
using image_list_map_t = std::unordered_map<std::string, build_id_t>;

/// {"path": the path (invalid UTF-8 replaced by U+FFFD when written),
///  "path-bytes": the exact bytes in lower-case hex, "path-encoding": "hex"}.
[[nodiscard]] nlohmann::json path_description(const std::string& path);

/// Writes {"images":[...],"version":1} and a newline to `output`, atomically;
/// paths starting with "[" are left out. The image map is consumed. An
/// output that cannot be opened raises the stream failure "stream is closed".
void write_image_list(const std::filesystem::path& output, image_list_map_t&& images,
                      const std::vector<std::string>& jitdumps);

}  // namespace corlith::analysis::report
