#pragma once
// Screenshot files: where they go, how they are named, and the writers that
// encode an RGBA image, hand a copy to the capture daemon and store the file.

#include <cstdint>
#include <string>

#include "layers/common/layer_config.h"

namespace tarnix {

/// The application's package name: /proc/self/cmdline up to its first zero.
std::string process_name();

/// "<root>/<android_user>/<package>/pw_tarnix" (root "/data/user" on a
/// device); created with mode 0775 on every call, the result ignored.
std::string make_screenshot_directory(const layer_config& config);

enum class screenshot_api { vulkan, gles };

/// "<dir>/c_0x<handle>_<reuse>_<vk|gles>_<frame>.<png|bmp>", the handle with
/// its top 8 bits cleared.
std::string screenshot_file_name(const std::string& directory, std::uint64_t handle, std::uint32_t reuse,
                                 screenshot_api api, std::int64_t frame, bool png);

/// 8-bit RGBA rows of `row_pitch` bytes (at least width × 4). The file
/// appears under `path` only once it is complete.
void write_screenshot_png(const char* path, std::uint32_t width, std::uint32_t height, std::uint32_t row_pitch,
                          bool flip, const void* pixels);
/// Rows must be tightly packed (row pitch width × 4).
void write_screenshot_bmp(const char* path, std::uint32_t width, std::uint32_t height, bool flip,
                          const void* pixels);

}  // namespace tarnix
