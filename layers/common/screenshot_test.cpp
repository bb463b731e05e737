#include "layers/common/screenshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <variant>
#include <vector>

#include "layers/testsupport/fake_mostekd.h"
#include "quarv-engine/testsupport/testsupport.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "layers/common/corlith_annotate.h"

namespace tarnix {
namespace {

using lumetra::testsupport::ReadFile;
using lumetra::testsupport::ScopedEnv;
using lumetra::testsupport::TempDir;
namespace events = corlith::jubrelformat::events;

// width × height RGBA pixels with `pitch` bytes per row; padding bytes 0xEE.
std::vector<std::uint8_t> test_image(std::uint32_t width, std::uint32_t height, std::uint32_t pitch) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(pitch) * height, 0xEE);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[y * pitch + x * 4];
            p[0] = static_cast<std::uint8_t>(x * 7 + y);
            p[1] = static_cast<std::uint8_t>(y * 13);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = static_cast<std::uint8_t>(255 - x);
        }
    }
    return pixels;
}

std::vector<std::uint8_t> tight(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                                std::uint32_t pitch, bool flip) {
    std::vector<std::uint8_t> rows;
    for (std::uint32_t i = 0; i < height; ++i) {
        const std::uint32_t y = flip ? height - 1 - i : i;
        rows.insert(rows.end(), pixels.begin() + y * pitch, pixels.begin() + y * pitch + width * 4);
    }
    return rows;
}

std::vector<std::uint8_t> decode(const std::string& bytes, int& width, int& height) {
    int channels = 0;
    unsigned char* data = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                static_cast<int>(bytes.size()), &width, &height, &channels, 4);
    if (data == nullptr) {
        return {};
    }
    std::vector<std::uint8_t> out(data, data + static_cast<std::size_t>(width) * height * 4);
    stbi_image_free(data);
    return out;
}

TEST(ScreenshotFiles, PngWithPaddedRowsDecodesToTheInputPixels) {
    TempDir dir("shots");
    const std::uint32_t width = 17, height = 9, pitch = width * 4 + 64;
    const auto pixels = test_image(width, height, pitch);
    for (const bool flip : {false, true}) {
        SCOPED_TRACE(flip);
        const std::string path = dir / (flip ? "flip.png" : "plain.png");
        write_screenshot_png(path.c_str(), width, height, pitch, flip, pixels.data());
        const std::string bytes = ReadFile(path);
        ASSERT_GE(bytes.size(), 8u);
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        EXPECT_EQ(static_cast<unsigned char>(bytes[25]), 6);  // colour type RGBA
        int w = 0, h = 0;
        EXPECT_EQ(decode(bytes, w, h), tight(pixels, width, height, pitch, flip));
        EXPECT_EQ(w, 17);
        EXPECT_EQ(h, 9);
    }
}

TEST(ScreenshotFiles, BmpHasTheVersion4HeaderAndThePixels) {
    TempDir dir("shots");
    const std::uint32_t width = 5, height = 3;
    const auto pixels = test_image(width, height, width * 4);
    const std::string path = dir / "c.bmp";
    write_screenshot_bmp(path.c_str(), width, height, false, pixels.data());
    const std::string bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), 122u + width * height * 4);
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    std::uint32_t offset = 0, info = 0;
    std::memcpy(&offset, bytes.data() + 10, 4);
    std::memcpy(&info, bytes.data() + 14, 4);
    EXPECT_EQ(offset, 122u);
    EXPECT_EQ(info, 108u);
    int w = 0, h = 0;
    EXPECT_EQ(decode(bytes, w, h), tight(pixels, width, height, width * 4, false));
    // Flip reverses the row order.
    write_screenshot_bmp(path.c_str(), width, height, true, pixels.data());
    EXPECT_EQ(decode(ReadFile(path), w, h), tight(pixels, width, height, width * 4, true));
}

TEST(ScreenshotFiles, MissingDirectoryLogsAndLeavesNoFile) {
    TempDir dir("shots");
    const auto pixels = test_image(4, 4, 16);
    for (const bool png : {true, false}) {
        const std::string path = dir / (png ? "missing/c_0x1_0_vk_1.png" : "missing/c_0x1_0_vk_1.bmp");
        testing::stderr_capture capture;
        if (png) {
            write_screenshot_png(path.c_str(), 4, 4, 16, false, pixels.data());
        } else {
            write_screenshot_bmp(path.c_str(), 4, 4, false, pixels.data());
        }
        EXPECT_EQ(testing::count_lines_with(capture.text(), "3 Vesprin Vulkan TARNIX: Failed to write screenshot file '" +
                                                                path + "'"),
                  1u);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ScreenshotFiles, OnlyCompleteFilesAppearUnderTheFinalName) {
    TempDir dir("shots");
    const auto pixels = test_image(8, 8, 32);
    const std::string path = dir / "c_0xabc_0_gles_3.bmp";
    write_screenshot_bmp(path.c_str(), 8, 8, true, pixels.data());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"c_0xabc_0_gles_3.bmp"});
}

// The file is written under a temporary name of its own, created afresh:
// links planted at the names a writer of this process could pick, and at
// the final name, are never written through; the final link is replaced.
TEST(ScreenshotFiles, PlantedLinksAreNeverWrittenThrough) {
    TempDir dir("shots");
    const std::string victim = dir / "victim";
    lumetra::testsupport::WriteFile(victim, "keep");
    const auto pixels = test_image(4, 4, 16);
    for (const bool png : {true, false}) {
        SCOPED_TRACE(png);
        const std::string name = png ? "c_0x1_0_vk_7.png" : "c_0x1_0_vk_7.bmp";
        for (int n = 0; n < 256; ++n) {
            std::filesystem::create_symlink(victim, dir / (".partial-" + std::to_string(::getpid()) + "-" +
                                                           std::to_string(n) + "-" + name));
        }
        std::filesystem::create_symlink(victim, dir / name);
        if (png) {
            write_screenshot_png((dir / name).c_str(), 4, 4, 16, false, pixels.data());
        } else {
            write_screenshot_bmp((dir / name).c_str(), 4, 4, false, pixels.data());
        }
        EXPECT_EQ(ReadFile(victim), "keep");
        struct stat st {};
        ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        int w = 0, h = 0;
        EXPECT_EQ(decode(ReadFile(dir / name), w, h), tight(pixels, 4, 4, 16, false));
    }
}

TEST(ScreenshotFiles, DirectoryAndNames) {
    TempDir dir("shots");
    ScopedEnv root("TARNIX_SCREENSHOT_ROOT", dir.path());
    layer_config config;
    config.android_user = 10;
    std::filesystem::create_directories(dir / ("10/" + process_name()));
    const std::string directory = make_screenshot_directory(config);
    EXPECT_EQ(directory, dir / ("10/" + process_name() + "/pw_tarnix"));
    struct stat info{};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The package name is the command line up to its first zero byte.
    EXPECT_EQ(process_name().find('\0'), std::string::npos);
    EXPECT_NE(process_name().find("layers_common_screenshot_test"), std::string::npos);

    EXPECT_EQ(screenshot_file_name("/d", 0xAB00000012345678ull, 2, screenshot_api::vulkan, 7, true),
              "/d/c_0x12345678_2_vk_7.png");
    EXPECT_EQ(screenshot_file_name("/d", 0xffull, 0, screenshot_api::gles, 120, false), "/d/c_0xff_0_gles_120.bmp");
}

TEST(ScreenshotFiles, WrittenWithoutDaemonAndSentToADaemon) {
    TempDir dir("shots");
    const auto pixels = test_image(6, 4, 24);
    mostek_annotate_setup();
    {
        // No daemon: the file is still written.
        const std::string path = dir / "alone.png";
        write_screenshot_png(path.c_str(), 6, 4, 24, false, pixels.data());
        int w = 0, h = 0;
        EXPECT_EQ(decode(ReadFile(path), w, h), tight(pixels, 6, 4, 24, false));
    }
    testing::fake_mostekd daemon;
    daemon.start();
    // The client finds the daemon within its one-second retry; the visual
    // of the next screenshot then reaches it.
    const std::string path = dir / "sent.bmp";
    bool sent = false;
    for (int attempt = 0; attempt < 50 && !sent; ++attempt) {
        write_screenshot_bmp(path.c_str(), 6, 4, false, pixels.data());
        sent = daemon.wait_until(
            [](const auto& connections) {
                for (const auto& connection : connections) {
                    for (const auto& message : connection.messages) {
                        if (message.type == 5) return true;
                    }
                }
                return false;
            },
            std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(sent);
    for (const auto& message : daemon.messages()) {
        if (message.type != 5) continue;
        ASSERT_TRUE(message.decode_error.empty()) << message.decode_error;
        const auto& visual = std::get<events::annotation_visual_event_t>(message.event);
        EXPECT_EQ(visual.text, path);
        const std::string file = ReadFile(path);
        EXPECT_EQ(std::string(visual.data.begin(), visual.data.end()), file);  // the same BMP bytes
    }
}

}  // namespace
}  // namespace tarnix
