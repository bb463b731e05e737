#pragma once

// The records of a virtual machine's GPU render-stage stream (root key 15):
// its hw devices, contexts and queues (metadata items, tokens 0 to 2) and one
// hw event per render stage the GPU ran (entries indexed by their start); the
// statistics items of its GPU-layers timeline stream (root key 14); and the
// map those statistics are kept in while the source is processed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace corlith::analysis::cam {

/// Token 0 of the render-stage stream.
struct hw_device_record_t {
    std::uint64_t id = 0;
    /// The device's identity in the track hierarchy.
    std::uint64_t handle = 0;
    /// The GPU family the device's queue types are laid out for.
    std::int32_t kind = 0;

    friend bool operator==(const hw_device_record_t&, const hw_device_record_t&) = default;
};

/// Token 1.
struct hw_context_record_t {
    std::uint64_t id = 0;
    /// The `id` of the context's device.
    std::uint64_t device_id = 0;
    std::int32_t pid = 0;
    std::uint64_t handle = 0;
    /// 1 framebuffer objects, 2 render passes, 3 OpenCL; selects the labels.
    std::int32_t api_kind = 0;

    friend bool operator==(const hw_context_record_t&, const hw_context_record_t&) = default;
};

/// Token 2.
struct hw_queue_record_t {
    std::uint64_t id = 0;
    /// The `id` of the queue's context.
    std::uint64_t context_id = 0;
    /// The queue's identity within its context.
    std::uint64_t handle = 0;
    /// A queue type (compute 0 ... other 8).
    std::int32_t type = 0;
    std::string name;

    friend bool operator==(const hw_queue_record_t&, const hw_queue_record_t&) = default;
};

/// A render-stage metadata item; the alternative's index is its token.
using render_stage_metadata_item_t = std::variant<hw_device_record_t, hw_context_record_t, hw_queue_record_t>;

/// The metadata tokens of the render-stage stream.
inline constexpr std::uint64_t hw_device_token = 0;
inline constexpr std::uint64_t hw_context_token = 1;
inline constexpr std::uint64_t hw_queue_token = 2;

/// Decodes the render-stage metadata item `bytes` of `token`; a token above 2
/// is "Unexpected metadata token".
[[nodiscard]] render_stage_metadata_item_t decode_render_stage_metadata_item(std::uint64_t token,
                                                                            std::span<const std::uint8_t> bytes);

/// One render stage executed on the GPU; it starts at its entry's timestamp.
/// The tags are views into the record's bytes.
struct hw_event_record_t {
    std::int64_t duration = 0;
    /// The `id` of the queue that ran the stage.
    std::uint64_t hw_queue_id = 0;
    std::uint64_t submission_id = 0;
    /// The first key under which the job ids of the stage are linked.
    std::uint32_t chain_key = 0;
    std::uint64_t event_id = 0;
    /// Framebuffer object (API kind 1) or OpenCL device (API kind 3).
    std::optional<std::uint64_t> target_handle;
    /// Render pass (API kind 2).
    std::optional<std::uint64_t> render_pass_handle;
    /// OpenCL command queue (API kind 3).
    std::optional<std::uint64_t> queue_handle;
    std::vector<std::string_view> tags;
    /// 0 or 15 put the stage on its queue's second track, when it has one.
    std::optional<std::int32_t> stage_value;

    friend bool operator==(const hw_event_record_t&, const hw_event_record_t&) = default;
};

/// Decodes the record of one render-stage entry. Its leading tag byte must be
/// 0 ("Invalid index for tag list"); bytes after the last field are ignored.
[[nodiscard]] hw_event_record_t decode_hw_event_record(std::span<const std::uint8_t> bytes);

/// The one metadata item of the GPU-layers timeline stream (token 0): an
/// accelerator statistics blob of a timeline stream.
struct stats_data_item_t {
    std::uint64_t stream_id = 0;
    std::uint64_t data_id = 0;
    std::uint64_t session_uid = 0;
    std::vector<std::uint8_t> data;
    /// The blob's data format.
    std::uint32_t format = 0;

    friend bool operator==(const stats_data_item_t&, const stats_data_item_t&) = default;
};

inline constexpr std::uint64_t stats_data_token = 0;

/// Decodes a GPU-layers metadata item; a token other than 0 is "Unexpected
/// metadata token".
[[nodiscard]] stats_data_item_t decode_gpulayers_metadata_item(std::uint64_t token,
                                                               std::span<const std::uint8_t> bytes);

/// A statistics blob as the GPU-layers tracker looks it up.
struct stats_data_t {
    std::uint64_t session_uid = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t format = 0;

    friend bool operator==(const stats_data_t&, const stats_data_t&) = default;
};

/// Timeline stream id -> data id -> statistics blob.
using stats_data_map_t = std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, stats_data_t>>;

/// Enters `item` into `map` (its data is moved); a (stream id, data id) pair
/// already present is "inserted".
void insert_stats_data(stats_data_map_t& map, stats_data_item_t&& item);

}  // namespace corlith::analysis::cam
