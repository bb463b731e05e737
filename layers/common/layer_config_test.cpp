#include "layers/common/layer_config.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "layers/testsupport/fake_mostekd.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace tarnix {
namespace {

using lumetra::testsupport::ScopedEnv;
using lumetra::testsupport::TempDir;
using testing::run_in_child;

double wall_now() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) * 1e-6;
}

class LayerConfig : public ::testing::Test {
protected:
    layer_config load(const std::string& content) {
        dir_.Write("pw_tarnix.conf", content);
        layer_config config;
        config.fps_window = 12345;  // the load must reset every field
        load_layer_config(config);
        return config;
    }
    std::string path() const { return dir_ / "pw_tarnix.conf"; }
    // The debug lines a fresh process logs for `content`.
    std::vector<std::string> logged_in_child(const std::optional<std::string>& content, int loads = 1) {
        if (content) {
            dir_.Write("pw_tarnix.conf", *content);
        }
        const auto result = run_in_child([loads] {
            for (int i = 0; i < loads; ++i) {
                layer_config config;
                load_layer_config(config);
            }
            return 0;
        });
        EXPECT_EQ(result.status, 0);
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < result.standard_error.size()) {
            const std::size_t end = result.standard_error.find('\n', start);
            lines.push_back(result.standard_error.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        return lines;
    }

    TempDir dir_{"layer-config"};
    ScopedEnv env_{"TARNIX_CONFIG_PATH", dir_ / "pw_tarnix.conf"};
};

TEST_F(LayerConfig, MissingFileKeepsDefaultsAndLogsOnlyThat) {
    layer_config config;
    config.android_user = 7;
    load_layer_config(config);
    EXPECT_EQ(config.config_path, path());
    EXPECT_EQ(config.android_user, 0u);
    EXPECT_EQ(config.fps_window, 6u);
    EXPECT_EQ(config.fps_threshold, 50.0f);
    EXPECT_EQ(config.frame_start, 1);
    EXPECT_EQ(config.frame_end, -1);
    EXPECT_EQ(config.min_frame_gap, 200);
    EXPECT_EQ(config.capture_deadline, -1.0);
    EXPECT_FALSE(config.screenshots_enabled);
    EXPECT_FALSE(config.compress_img);

    EXPECT_EQ(logged_in_child(std::nullopt),
              (std::vector<std::string>{"3 Vesprin Vulkan TARNIX: No layer pw_tarnix.conf file"}));
}

TEST_F(LayerConfig, ModeNeedsTheExactKeyAndValue) {
    EXPECT_TRUE(load("MODE=screenshots\r\n").screenshots_enabled);
    EXPECT_TRUE(load("MODE=screenshots").screenshots_enabled);  // last line without a newline
    EXPECT_FALSE(load("MODE=Screenshots\n").screenshots_enabled);
    EXPECT_FALSE(load("MODE=screenshots \n").screenshots_enabled);
    // A blank before '=' makes another key: the earlier value stays.
    EXPECT_TRUE(load("MODE=screenshots\nMODE =off\n").screenshots_enabled);
    EXPECT_FALSE(load("MODE=screenshots\nMODE=off\n").screenshots_enabled);
    // Lines without '=' and unknown keys are skipped.
    EXPECT_TRUE(load("garbage\n\nUNKNOWN=1\nMODE=screenshots\n").screenshots_enabled);
}

TEST_F(LayerConfig, NumbersFollowStreamExtraction) {
    struct Case {
        const char* line;
        float threshold;
        std::uint32_t user;
        std::uint32_t window;
        std::int32_t end;
    };
    const Case cases[] = {
        {"FPS_THRESHOLD=29.5", 29.5f, 0, 6, -1},
        {"FPS_THRESHOLD=", 50.0f, 0, 6, -1},
        {"FPS_THRESHOLD=   ", 50.0f, 0, 6, -1},
        {"FPS_THRESHOLD=abc", 0.0f, 0, 6, -1},
        {"FRAME_END=99999999999", 50.0f, 0, 6, 2147483647},
        {"FRAME_END=-99999999999", 50.0f, 0, 6, -2147483647 - 1},
        {"ANDROID_USER=10=x", 50.0f, 10, 6, -1},
        {"ANDROID_USER=-1", 50.0f, 4294967295u, 6, -1},
        {"FPS_WINDOW=30fps", 50.0f, 0, 30, -1},
        {"FPS_WINDOW= 12", 50.0f, 0, 12, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const layer_config config = load(std::string(c.line) + "\n");
        EXPECT_EQ(config.fps_threshold, c.threshold);
        EXPECT_EQ(config.android_user, c.user);
        EXPECT_EQ(config.fps_window, c.window);
        EXPECT_EQ(config.frame_end, c.end);
    }
    const layer_config all = load("FRAME_START=5\nMIN_FRAME_GAP=10\nFRAME_START=7\n");
    EXPECT_EQ(all.frame_start, 7);  // the last occurrence wins
    EXPECT_EQ(all.min_frame_gap, 10);
}

TEST_F(LayerConfig, CompressFlagLooksAtTheFirstCharacter) {
    EXPECT_TRUE(load("COMPRESS_IMG=1\n").compress_img);
    EXPECT_TRUE(load("COMPRESS_IMG=10\n").compress_img);
    EXPECT_FALSE(load("COMPRESS_IMG=true\n").compress_img);
    EXPECT_FALSE(load("COMPRESS_IMG=\n").compress_img);
}

TEST_F(LayerConfig, CaptureTimeoutSetsADeadlineFromTheReadTime) {
    const double before = wall_now();
    const layer_config config = load("CAPTURE_TIMEOUT=60\n");
    const double after = wall_now();
    EXPECT_GE(config.capture_deadline, before + 60.0 - 0.01);
    EXPECT_LE(config.capture_deadline, after + 60.0 + 0.01);
    EXPECT_EQ(load("CAPTURE_TIMEOUT=0\n").capture_deadline, -1.0);
    EXPECT_EQ(load("CAPTURE_TIMEOUT=-5\n").capture_deadline, -1.0);
}

TEST_F(LayerConfig, SummaryComesOnceInTheOrderOfItsLines) {
    const std::string tag = "3 Vesprin Vulkan TARNIX: ";
    const auto lines = logged_in_child(
        "MODE=screenshots\nCAPTURE_TIMEOUT=60\nANDROID_USER=-1\nFPS_WINDOW=30fps\nFRAME_START=3\nFRAME_END=9\n", 2);
    std::vector<std::string> expected;
    for (const char* text : {"Layer Config", "============", "Layer version: 1.0.1", "Layer bitness: 64",
                             "Android user: -1", "FPS window size: 30", "Capture enabled: 1", "Capture duration: 60",
                             "Capture FPS threshold: 50.00", "Capture start frame: 3", "Capture end frame: 9",
                             "Capture min frame gap: 200"}) {
        expected.push_back(tag + text);
    }
    EXPECT_EQ(lines, expected);
}

TEST_F(LayerConfig, SummaryWithoutCaptureStopsAtTheEnabledLine) {
    const auto lines = logged_in_child("CAPTURE_TIMEOUT=60\nFPS_THRESHOLD=29.5\n");
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines.back(), "3 Vesprin Vulkan TARNIX: Capture enabled: 0");
    const auto zero = logged_in_child("MODE=screenshots\nCAPTURE_TIMEOUT=0\n");
    ASSERT_EQ(zero.size(), 11u);  // no duration line
    EXPECT_EQ(zero[7], "3 Vesprin Vulkan TARNIX: Capture FPS threshold: 50.00");
}

}  // namespace
}  // namespace tarnix
