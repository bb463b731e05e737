#pragma once
// Settings of one Vulkan instance or device, or one OpenGL ES context, read
// from the small key=value file an operator pushes to the device.

#include <cstdint>
#include <string>

namespace tarnix {

struct layer_config {
    std::string config_path;
    std::uint32_t android_user = 0;
    std::uint32_t fps_window = 6;
    float fps_threshold = 50.0f;
    std::int32_t frame_start = 1;
    std::int32_t frame_end = -1;
    double capture_deadline = -1.0;
    bool screenshots_enabled = false;
    bool compress_img = false;
    std::int32_t min_frame_gap = 200;
};

/// Resets `config` to the defaults, then applies the file's settings; prints
/// the summary on the first read of the process that found the file.
void load_layer_config(layer_config& config);

}  // namespace tarnix
