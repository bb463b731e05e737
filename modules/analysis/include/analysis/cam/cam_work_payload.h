#pragma once

// The payload of a GPU work item of the GPU-layers timeline: which kind of GPU
// work it is and the values only that kind has, with the work item's debug
// labels. The same encoding is kept by the timeline tracker and stored in the
// work-item records of a CAM report stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corlith::analysis::cam {

/// One attachment of a render pass: its type and three flags.
struct render_pass_attachment_t {
    std::uint32_t attachment_type = 0;
    bool first_flag = false;
    bool second_flag = false;
    bool third_flag = false;

    friend bool operator==(const render_pass_attachment_t&, const render_pass_attachment_t&) = default;
};

/// A series of 32-bit values of a data-graph entry.
struct int_series_t {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t third = 0;
    std::vector<std::uint32_t> values;

    friend bool operator==(const int_series_t&, const int_series_t&) = default;
};

/// A series of tagged 32-bit values of a data-graph entry.
struct tagged_series_t {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t third = 0;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> values;

    friend bool operator==(const tagged_series_t&, const tagged_series_t&) = default;
};

/// One entry of a data-graph dispatch; the entry kind (0, 1 or 2) is the index
/// of its series alternative.
struct data_graph_entry_t {
    std::variant<std::monostate, std::vector<int_series_t>, std::vector<tagged_series_t>> series;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t third = 0;
    std::uint16_t short_value = 0;
    std::uint8_t byte_value = 0;

    friend bool operator==(const data_graph_entry_t&, const data_graph_entry_t&) = default;
};

/// Kind 0.
struct render_pass_payload_t {
    std::array<std::uint32_t, 4> values{};
    std::vector<render_pass_attachment_t> attachments;

    friend bool operator==(const render_pass_payload_t&, const render_pass_payload_t&) = default;
};

/// Kinds 1 and 2: three dimensions.
struct dimensions_payload_t {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t third = 0;

    friend bool operator==(const dimensions_payload_t&, const dimensions_payload_t&) = default;
};
struct compute_dispatch_payload_t : dimensions_payload_t {};
struct ray_tracing_launch_payload_t : dimensions_payload_t {};

/// Kinds 3 to 6: a size and a value of the kind's type enumeration.
struct sized_payload_t {
    std::uint64_t size = 0;
    std::uint32_t type = 0;

    friend bool operator==(const sized_payload_t&, const sized_payload_t&) = default;
};
struct image_transfer_payload_t : sized_payload_t {};
struct buffer_transfer_payload_t : sized_payload_t {};
struct acceleration_structure_build_payload_t : sized_payload_t {};
struct acceleration_structure_transfer_payload_t : sized_payload_t {};

/// Kind 7. The statistics are absent (not empty) when the record's presence
/// byte is 0.
struct data_graph_dispatch_payload_t {
    std::optional<std::vector<data_graph_entry_t>> statistics;
    std::uint64_t carried_value = 0;
    std::uint8_t source_device = 0;

    friend bool operator==(const data_graph_dispatch_payload_t&, const data_graph_dispatch_payload_t&) = default;
};

/// The payload; its kind (0 to 7) is the alternative's index.
using cam_work_payload_t =
    std::variant<render_pass_payload_t, compute_dispatch_payload_t, ray_tracing_launch_payload_t,
                 image_transfer_payload_t, buffer_transfer_payload_t, acceleration_structure_build_payload_t,
                 acceleration_structure_transfer_payload_t, data_graph_dispatch_payload_t>;

/// The most bytes `encode_work_payload` can write for `payload`.
[[nodiscard]] std::size_t work_payload_max_size(const cam_work_payload_t& payload);

/// Writes the kind byte and the kind's fields at the front of `out`; returns
/// the rest. A range too short is "unexpected short write".
std::span<std::uint8_t> encode_work_payload(std::span<std::uint8_t> out, const cam_work_payload_t& payload);

/// Decodes a payload at the kind byte of `bytes`, which is advanced past it.
/// A kind above 7 or an entry kind above 2 is "Invalid index for tag list".
[[nodiscard]] cam_work_payload_t decode_work_payload(std::span<const std::uint8_t>& bytes);

/// Decodes a list of render-pass attachments; `bytes` is advanced.
[[nodiscard]] std::vector<render_pass_attachment_t> read_attachment_list(std::span<const std::uint8_t>& bytes);

/// Decodes a list of debug labels; `bytes` is advanced.
[[nodiscard]] std::vector<std::string> read_label_list(std::span<const std::uint8_t>& bytes);

/// The most bytes `encode_label_list` can write for `labels`.
[[nodiscard]] std::size_t label_list_max_size(std::span<const std::string> labels) noexcept;

/// Writes the label count and each label as a text.
std::span<std::uint8_t> encode_label_list(std::span<std::uint8_t> out, std::span<const std::string> labels);

}  // namespace corlith::analysis::cam
