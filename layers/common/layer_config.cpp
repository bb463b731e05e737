#include "layers/common/layer_config.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <locale>
#include <sstream>

#include "layers/common/layer_log.h"
#include "layers/common/layer_paths.h"

namespace tarnix {

namespace {

std::atomic<bool> summary_printed{false};

/// Formatted-stream extraction: blanks skipped, stops at the first character
/// that can't continue the number; an empty value leaves `field` alone, a
/// value that starts with no number gives 0, out-of-range signed values are
/// clamped and negative unsigned values wrap.
template <typename T>
void extract(const std::string& value, T& field) {
    std::istringstream in(value);
    in.imbue(std::locale::classic());
    in >> field;
}

double wall_clock_seconds() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) * 1e-6;
}

void print_summary(const layer_config& config, std::int32_t capture_timeout) {
    layer_log(log_debug, "Layer Config");
    layer_log(log_debug, "============");
    layer_log(log_debug, "Layer version: %u.%u.%u", 1u, 0u, 1u);
    layer_log(log_debug, "Layer bitness: %zu", sizeof(void*) * 8);
    layer_log(log_debug, "Android user: %d", static_cast<int>(config.android_user));
    layer_log(log_debug, "FPS window size: %d", static_cast<int>(config.fps_window));
    layer_log(log_debug, "Capture enabled: %d", config.screenshots_enabled ? 1 : 0);
    if (config.screenshots_enabled) {
        if (capture_timeout > 0) {
            layer_log(log_debug, "Capture duration: %d", capture_timeout);
        }
        layer_log(log_debug, "Capture FPS threshold: %0.2f", static_cast<double>(config.fps_threshold));
        layer_log(log_debug, "Capture start frame: %d", config.frame_start);
        layer_log(log_debug, "Capture end frame: %d", config.frame_end);
        layer_log(log_debug, "Capture min frame gap: %d", config.min_frame_gap);
    }
}

}  // namespace

void load_layer_config(layer_config& config) {
    config = layer_config{};
    config.config_path = layer_config_path();

    std::FILE* file = std::fopen(config.config_path.c_str(), "r");
    if (file == nullptr) {
        layer_log(log_debug, "No layer pw_tarnix.conf file");
        return;
    }

    std::int32_t capture_timeout = 0;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length = 0;
    while ((length = ::getline(&buffer, &capacity, file)) != -1) {
        std::string line(buffer, static_cast<std::size_t>(length));
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);

        if (key == "MODE") {
            config.screenshots_enabled = value == "screenshots";
        } else if (key == "ANDROID_USER") {
            extract(value, config.android_user);
        } else if (key == "FPS_WINDOW") {
            extract(value, config.fps_window);
        } else if (key == "FPS_THRESHOLD") {
            extract(value, config.fps_threshold);
        } else if (key == "FRAME_START") {
            extract(value, config.frame_start);
        } else if (key == "FRAME_END") {
            extract(value, config.frame_end);
        } else if (key == "MIN_FRAME_GAP") {
            extract(value, config.min_frame_gap);
        } else if (key == "COMPRESS_IMG") {
            config.compress_img = !value.empty() && value.front() == '1';
        } else if (key == "CAPTURE_TIMEOUT") {
            extract(value, capture_timeout);
            if (capture_timeout > 0) {
                config.capture_deadline = wall_clock_seconds() + capture_timeout;
            }
        }
    }
    std::free(buffer);

    if (!summary_printed.exchange(true)) {
        print_summary(config, capture_timeout);
    }
    std::fclose(file);
}

}  // namespace tarnix
