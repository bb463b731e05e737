#include "layers/common/screenshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "layers/common/corlith_annotate.h"
#include "layers/common/layer_log.h"
#include "layers/common/layer_paths.h"
#include "quarv-engine/util/fd/rename.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace tarnix {

namespace {

// The encoder's flip and PNG level are process-wide settings: every encode
// sets them and runs under this mutex, so workers of several devices or
// contexts never see each other's settings.
std::mutex encoder_mutex;

void append_bytes(void* context, void* data, int size) {
    auto* buffer = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer->insert(buffer->end(), bytes, bytes + size);
}

/// Puts a complete image in place under its final name: written beside it
/// under a temporary name, never through a link, and renamed over it; false
/// (and no file left behind) otherwise.
bool place_file(const std::vector<std::uint8_t>& image, const char* path) {
    if (image.empty()) {
        return false;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
    return !lumetra::util::ReplaceFile(path, bytes, 0644);
}

std::vector<std::uint8_t> reserved_buffer(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(static_cast<std::size_t>(width) * height * 4 + 512);
    return buffer;
}

}  // namespace

std::string process_name() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string name;
    std::getline(in, name, '\0');
    return name;
}

std::string make_screenshot_directory(const layer_config& config) {
    char directory[4096];
    std::snprintf(directory, sizeof directory, "%s/%u/%s/pw_tarnix", screenshot_root().c_str(), config.android_user,
                  process_name().c_str());
    ::mkdir(directory, 0775);
    return directory;
}

std::string screenshot_file_name(const std::string& directory, std::uint64_t handle, std::uint32_t reuse,
                                 screenshot_api api, std::int64_t frame, bool png) {
    char name[4096];
    std::snprintf(name, sizeof name, "%s/c_0x%" PRIx64 "_%u_%s_%" PRId64 ".%s", directory.c_str(),
                  static_cast<std::uint64_t>(handle & 0x00FFFFFFFFFFFFFFull), reuse, api == screenshot_api::vulkan ? "vk" : "gles", frame,
                  png ? "png" : "bmp");
    return name;
}

void write_screenshot_png(const char* path, std::uint32_t width, std::uint32_t height, std::uint32_t row_pitch,
                          bool flip, const void* pixels) {
    std::vector<std::uint8_t> image = reserved_buffer(width, height);
    {
        std::lock_guard lock(encoder_mutex);
        stbi_flip_vertically_on_write(flip ? 1 : 0);
        if (stbi_write_png_to_func(append_bytes, &image, static_cast<int>(width), static_cast<int>(height), 4,
                                   pixels, static_cast<int>(row_pitch)) == 0) {
            image.clear();
        }
    }
    mostek_annotate_visual(image.data(), image.size(), path);

    // The file is the image encoded again without compression.
    std::vector<std::uint8_t> file = reserved_buffer(width, height);
    {
        std::lock_guard lock(encoder_mutex);
        stbi_flip_vertically_on_write(flip ? 1 : 0);
        stbi_write_png_compression_level = 0;
        if (stbi_write_png_to_func(append_bytes, &file, static_cast<int>(width), static_cast<int>(height), 4, pixels,
                                   static_cast<int>(row_pitch)) == 0) {
            file.clear();
        }
    }
    if (!place_file(file, path)) {
        layer_log(log_debug, "Failed to write screenshot file '%s'", path);
    }
}

void write_screenshot_bmp(const char* path, std::uint32_t width, std::uint32_t height, bool flip,
                          const void* pixels) {
    std::vector<std::uint8_t> image = reserved_buffer(width, height);
    {
        std::lock_guard lock(encoder_mutex);
        stbi_flip_vertically_on_write(flip ? 1 : 0);
        if (stbi_write_bmp_to_func(append_bytes, &image, static_cast<int>(width), static_cast<int>(height), 4,
                                   pixels) == 0) {
            image.clear();
        }
    }
    mostek_annotate_visual(image.data(), image.size(), path);

    // The file holds the same bytes as the annotation.
    if (!place_file(image, path)) {
        layer_log(log_debug, "Failed to write screenshot file '%s'", path);
    }
}

}  // namespace tarnix
