#pragma once
// Frame-analysis annotations: per device (or GLES context) frame counters, a
// "Frames" track with one job per frame, and GPU memory counters; per Vulkan
// instance the memory-binding counters.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "layers/common/layer_config.h"

namespace tarnix {

inline constexpr std::int32_t annotation_view_id = 32768;
inline constexpr std::uint32_t frame_job_colour = 0xBBBBBB1Bu;

/// Category → bytes, in ascending category order.
using memory_report = std::map<std::uint32_t, std::uint64_t>;

class device_annotations {
public:
    virtual ~device_annotations() = default;
    virtual void reset_frame_clock() = 0;
    virtual float end_frame(std::int32_t frame_number, std::uint64_t render_passes, std::uint64_t draw_calls,
                            std::uint64_t dispatches, std::uint64_t trace_rays) = 0;
    virtual void report_device_memory(const memory_report& bytes) = 0;

    /// The one implementation: defines the view (once per process), the device
    /// and frames tracks and the frame counters.
    static std::unique_ptr<device_annotations> create(std::uint64_t handle, bool is_gles, const layer_config& config);

    /// The clock of frame boundaries (CLOCK_MONOTONIC_RAW nanoseconds by
    /// default); tests drive frames with their own.
    using clock_function = std::int64_t (*)();
    static void set_clock(clock_function clock);
};

class instance_annotations {
public:
    virtual ~instance_annotations() = default;
    /// Runs under the caller's lock of `bytes`.
    virtual void report_bound_memory(const memory_report& bytes) = 0;

    static std::unique_ptr<instance_annotations> create(std::uint64_t handle, const layer_config& config);
};

/// Display name of a memory category, supplied by the Vulkan layer; until it
/// installs one, categories are named by their number.
using category_name_function = std::string (*)(std::uint32_t category);
void set_category_names(category_name_function names);

}  // namespace tarnix
