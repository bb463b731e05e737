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
std::atomic<std::uint64_t> temporary_counter{0};

void append_bytes(void* context, void* data, int size) {
    auto* buffer = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer->insert(buffer->end(), bytes, bytes + size);
}

struct file_sink {
    std::FILE* file;
    bool failed;
};

void write_to_file(void* context, void* data, int size) {
    auto* sink = static_cast<file_sink*>(context);
    if (std::fwrite(data, 1, static_cast<std::size_t>(size), sink->file) != static_cast<std::size_t>(size)) {
        sink->failed = true;
    }
}

/// A name in the same directory that never looks like a finished screenshot.
std::string temporary_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return directory + ".partial-" + std::to_string(::getpid()) + "-" +
           std::to_string(temporary_counter.fetch_add(1)) + "-" + base;
}

/// Moves a complete temporary file to its final name; false (and no file
/// left behind) otherwise.
bool finish_file(bool written, const std::string& temporary, const char* path) {
    if (written && std::rename(temporary.c_str(), path) == 0) {
        return true;
    }
    std::remove(temporary.c_str());
    return false;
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

    const std::string temporary = temporary_path(path);
    bool written = false;
    {
        std::lock_guard lock(encoder_mutex);
        stbi_flip_vertically_on_write(flip ? 1 : 0);
        stbi_write_png_compression_level = 0;
        written = stbi_write_png(temporary.c_str(), static_cast<int>(width), static_cast<int>(height), 4, pixels,
                                 static_cast<int>(row_pitch)) != 0;
    }
    if (!finish_file(written, temporary, path)) {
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

    const std::string temporary = temporary_path(path);
    bool written = false;
    if (std::FILE* file = std::fopen(temporary.c_str(), "wb")) {
        file_sink sink{file, false};
        {
            std::lock_guard lock(encoder_mutex);
            stbi_flip_vertically_on_write(flip ? 1 : 0);
            written = stbi_write_bmp_to_func(write_to_file, &sink, static_cast<int>(width),
                                             static_cast<int>(height), 4, pixels) != 0;
        }
        written = std::fclose(file) == 0 && written && !sink.failed;
    }
    if (!finish_file(written, temporary, path)) {
        layer_log(log_debug, "Failed to write screenshot file '%s'", path);
    }
}

}  // namespace tarnix
