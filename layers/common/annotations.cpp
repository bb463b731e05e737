#include "layers/common/annotations.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <vector>

#include "layers/common/corlith_annotate.h"

namespace tarnix {

namespace {

constexpr std::uint64_t handle_mask = 0x00FFFFFFFFFFFFFFull;

std::int64_t monotonic_raw_now() {
    return annotate_now();
}

std::string number_name(std::uint32_t category) {
    return std::to_string(category);
}

std::atomic<device_annotations::clock_function> frame_clock{monotonic_raw_now};
std::atomic<category_name_function> category_names{number_name};

// Process-wide identifiers, all guarded by device_mutex (the binding key by
// the caller's lock of its map).
std::mutex device_mutex;
std::int32_t next_id = 32768;
// Job ids are 32-bit values: the 2^30 step of every Vulkan device wraps
// them modulo 2^32 instead of overflowing.
std::uint32_t next_job_id = 1;
std::int32_t next_binding_key = 40960;
bool view_named = false;
bool device_setup_done = false;
std::mutex instance_mutex;
bool instance_setup_done = false;

/// printf into a string; a formatting error gives an empty text.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), pattern, args);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(args);
    return text;
}

void define_counter(std::int32_t key, const std::string& title, const std::string& name, const char* units,
                    std::int32_t scale, const std::string& description) {
    mostek_annotate_counter(key, title.c_str(), name.c_str(), 0, 2, 4, units, scale, 1, 1, 0, 0, 0, 0, nullptr,
                            nullptr, 0, 0, description.c_str());
}

class device_annotations_impl final : public device_annotations {
public:
    device_annotations_impl(std::uint64_t handle, bool is_gles, const layer_config& config)
        : handle_(handle), kind_(is_gles ? "EGLContext" : "VkDevice"), config_(&config), is_gles_(is_gles) {
        std::lock_guard lock(device_mutex);
        memory_keys_.max_load_factor(1.0f);
        if (!is_gles_) {
            next_id += 4096;
            next_job_id += 1073741824u;
        }
        if (!device_setup_done) {
            device_setup_done = true;
            mostek_annotate_setup();
        }
        if (!view_named) {
            view_named = true;
            mostek_cam_name(annotation_view_id, "Pacewise");
        }
        label_ = format("%s 0x%lx", kind_, static_cast<unsigned long>(handle_ & handle_mask));
        device_track_ = next_id++;
        mostek_cam_track(annotation_view_id, device_track_, -1, label_.c_str());
        frames_track_ = next_id++;
        mostek_cam_track(annotation_view_id, frames_track_, device_track_, "Frames");

        frame_rate_key_ = next_id++;
        define_counter(frame_rate_key_, "Frame Rate", label_, "fps", 100,
                       format("The average frame rate over %u frames.", config_->fps_window));
        render_passes_key_ = next_id++;
        define_counter(render_passes_key_, "Render Passes / Frame", label_, "passes", 1,
                       "The number of render passes submitted per frame.");
        draw_calls_key_ = next_id++;
        define_counter(draw_calls_key_, "Draw Calls / Frame", label_, "calls", 1,
                       "The number of draw calls submitted per frame.");
        dispatches_key_ = next_id++;
        define_counter(dispatches_key_, "Compute Dispatches / Frame", label_, "dispatches", 1,
                       "The number of compute dispatches submitted per frame.");
        if (!is_gles_) {
            trace_rays_key_ = next_id++;
            define_counter(trace_rays_key_, "Trace Rays / Frame", label_, "calls", 1,
                           "The number of trace rays calls submitted per frame.");
        }
    }

    void reset_frame_clock() override {
        std::lock_guard lock(device_mutex);
        const std::int64_t now = frame_clock.load()();
        if (last_boundary_) {
            send_values(*last_boundary_, 0, 0, 0, 0, 0);
            last_boundary_ = now;
        }
        if (open_job_ != 0) {
            mostek_cam_job_end(annotation_view_id, static_cast<std::int32_t>(open_job_), now);
            open_job_ = 0;
        }
        frame_time_window_.clear();
    }

    float end_frame(std::int32_t frame_number, std::uint64_t render_passes, std::uint64_t draw_calls,
                    std::uint64_t dispatches, std::uint64_t trace_rays) override {
        std::lock_guard lock(device_mutex);
        const std::int64_t now = frame_clock.load()();
        if (last_boundary_) {
            frame_time_window_.push_back(now - *last_boundary_);
            while (frame_time_window_.size() > config_->fps_window) {
                frame_time_window_.pop_front();
            }
        }
        const double total = static_cast<double>(
            std::accumulate(frame_time_window_.begin(), frame_time_window_.end(), std::int64_t{0}));
        const auto fps = static_cast<float>(static_cast<double>(frame_time_window_.size()) * 1e9 / total);
        if (dispatches != 0) {
            dispatches_seen_ = true;
        }
        if (trace_rays != 0) {
            trace_rays_seen_ = true;
        }
        if (last_boundary_) {
            const float scaled = fps * 100.0f + 0.5f;
            // A zero-length window gives an infinite rate; it is sent as 0.
            const std::uint32_t rate =
                std::isfinite(scaled) && scaled >= 0.0f && scaled < 4294967296.0f ? static_cast<std::uint32_t>(scaled) : 0;
            send_values(*last_boundary_, rate, render_passes, draw_calls, dispatches, trace_rays);
        }
        send_values(now, 0, 0, 0, 0, 0);

        const std::string label = format("Frame #%d", frame_number);
        if (open_job_ != 0) {
            mostek_cam_job_end(annotation_view_id, static_cast<std::int32_t>(open_job_), now);
        }
        open_job_ = next_job_id++;
        mostek_cam_job_start(annotation_view_id, static_cast<std::int32_t>(open_job_), label.c_str(), frames_track_, now, frame_job_colour);
        last_boundary_ = now;
        return fps;
    }

    void report_device_memory(const memory_report& bytes) override {
        std::lock_guard lock(device_mutex);
        for (const auto& [category, amount] : bytes) {
            auto found = memory_keys_.find(category);
            if (found == memory_keys_.end()) {
                const std::int32_t key = next_id++;
                const std::string name = category_names.load()(category);
                define_counter(key, "GPU Memory",
                               format("%s %s 0x%lx", name.c_str(), kind_,
                                      static_cast<unsigned long>(handle_ & handle_mask)),
                               "bytes", 1, format("The number of bytes allocated for %s", name.c_str()));
                found = memory_keys_.emplace(category, key).first;
            }
            mostek_annotate_counter_sample(0, found->second, static_cast<std::int64_t>(amount));
        }
    }

private:
    void send_values(std::int64_t time, std::uint32_t rate, std::uint64_t render_passes, std::uint64_t draw_calls,
                     std::uint64_t dispatches, std::uint64_t trace_rays) {
        mostek_annotate_counter_sample_at(0, frame_rate_key_, time, rate);
        mostek_annotate_counter_sample_at(0, render_passes_key_, time, static_cast<std::int64_t>(render_passes));
        mostek_annotate_counter_sample_at(0, draw_calls_key_, time, static_cast<std::int64_t>(draw_calls));
        if (dispatches_seen_) {
            mostek_annotate_counter_sample_at(0, dispatches_key_, time, static_cast<std::int64_t>(dispatches));
        }
        if (!is_gles_ && trace_rays_seen_) {
            mostek_annotate_counter_sample_at(0, trace_rays_key_, time, static_cast<std::int64_t>(trace_rays));
        }
    }

    std::uint64_t handle_;
    const char* kind_;
    const layer_config* config_;
    bool is_gles_;
    std::string label_;
    std::deque<std::int64_t> frame_time_window_;
    std::optional<std::int64_t> last_boundary_;
    std::int32_t device_track_ = 0;
    std::int32_t frames_track_ = 0;
    std::uint32_t open_job_ = 0;
    std::int32_t frame_rate_key_ = 0;
    std::int32_t render_passes_key_ = 0;
    std::int32_t draw_calls_key_ = 0;
    std::int32_t dispatches_key_ = 0;
    std::int32_t trace_rays_key_ = 0;
    bool dispatches_seen_ = false;
    bool trace_rays_seen_ = false;
    std::unordered_map<std::uint32_t, std::int32_t> memory_keys_;
};

class instance_annotations_impl final : public instance_annotations {
public:
    instance_annotations_impl(std::uint64_t handle, const layer_config& config) : handle_(handle), config_(&config) {
        binding_keys_.max_load_factor(1.0f);
        std::lock_guard lock(instance_mutex);
        if (!instance_setup_done) {
            instance_setup_done = true;
            mostek_annotate_setup();
        }
    }

    void report_bound_memory(const memory_report& bytes) override {
        for (const auto& [category, amount] : bytes) {
            auto found = binding_keys_.find(category);
            if (found == binding_keys_.end()) {
                const std::int32_t key = next_binding_key++;
                const std::string name = category_names.load()(category);
                define_counter(key, "GPU Memory Bindings",
                               format("%s VkInstance 0x%lx", name.c_str(),
                                      static_cast<unsigned long>(handle_ & handle_mask)),
                               "bytes", 1, format("The number of bytes bound for %s", name.c_str()));
                found = binding_keys_.emplace(category, key).first;
            }
            mostek_annotate_counter_sample(0, found->second, static_cast<std::int64_t>(amount));
        }
    }

private:
    std::uint64_t handle_;
    [[maybe_unused]] const layer_config* config_;
    std::unordered_map<std::uint32_t, std::int32_t> binding_keys_;
};

}  // namespace

std::unique_ptr<device_annotations> device_annotations::create(std::uint64_t handle, bool is_gles,
                                                               const layer_config& config) {
    return std::make_unique<device_annotations_impl>(handle, is_gles, config);
}

void device_annotations::set_clock(clock_function clock) {
    frame_clock.store(clock != nullptr ? clock : monotonic_raw_now);
}

std::unique_ptr<instance_annotations> instance_annotations::create(std::uint64_t handle, const layer_config& config) {
    return std::make_unique<instance_annotations_impl>(handle, config);
}

void set_category_names(category_name_function names) {
    category_names.store(names != nullptr ? names : number_name);
}

}  // namespace tarnix
