#pragma once

// The records of a virtual machine's GPU-layers timeline stream (root key 14)
// as capture conversion writes them: one kind byte (0 to 12) and the fields
// of that kind as packed integers, texts and raw bytes. Frames, submits,
// device declarations and data-graph pipelines and sessions may carry the
// three process ids of their layer (the identifier triple).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/cam/cam_work_payload.h"

namespace corlith::analysis::cam {

/// The three process ids a record may carry.
using identifier_triple_t = std::array<std::uint32_t, 3>;

/// Reads three packed integers, each taken as a signed 32-bit value and kept
/// as its unsigned bits, advancing `bytes` past them.
[[nodiscard]] identifier_triple_t read_identifier_triple(std::span<const std::uint8_t>& bytes);

/// Kind 0.
struct timeline_frame_record_t {
    std::optional<identifier_triple_t> pids;
    std::uint64_t stream = 0;
    std::uint64_t id = 0;
    std::uint64_t device = 0;
    std::uint64_t frame_timestamp = 0;

    friend bool operator==(const timeline_frame_record_t&, const timeline_frame_record_t&) = default;
};

/// Kind 1.
struct timeline_submit_record_t {
    std::optional<identifier_triple_t> pids;
    std::uint64_t stream = 0;
    std::uint64_t device = 0;
    std::uint64_t submit_value = 0;
    std::uint64_t submit_timestamp = 0;

    friend bool operator==(const timeline_submit_record_t&, const timeline_submit_record_t&) = default;
};

/// Kind 2.
struct timeline_render_pass_record_t {
    std::uint64_t stream = 0;
    std::uint64_t id = 0;
    std::array<std::uint32_t, 4> values{};
    std::vector<std::string> labels;
    std::vector<render_pass_attachment_t> attachments;

    friend bool operator==(const timeline_render_pass_record_t&, const timeline_render_pass_record_t&) = default;
};

/// Kinds 3 (compute dispatch) and 4 (trace rays).
struct timeline_dimensions_record_t {
    std::uint64_t stream = 0;
    std::uint64_t id = 0;
    std::array<std::uint64_t, 3> values{};
    std::vector<std::string> labels;

    friend bool operator==(const timeline_dimensions_record_t&, const timeline_dimensions_record_t&) = default;
};
struct timeline_dispatch_record_t : timeline_dimensions_record_t {};
struct timeline_trace_rays_record_t : timeline_dimensions_record_t {};

/// Kinds 5 to 8: an amount and a value of the kind's type enumeration.
struct timeline_sized_record_t {
    std::uint64_t stream = 0;
    std::uint64_t id = 0;
    std::uint64_t amount = 0;
    std::uint32_t type = 0;
    std::vector<std::string> labels;

    friend bool operator==(const timeline_sized_record_t&, const timeline_sized_record_t&) = default;
};
struct timeline_image_transfer_record_t : timeline_sized_record_t {};
struct timeline_buffer_transfer_record_t : timeline_sized_record_t {};
struct timeline_as_build_record_t : timeline_sized_record_t {};
struct timeline_as_transfer_record_t : timeline_sized_record_t {};

/// Kind 9.
struct timeline_dg_dispatch_record_t {
    std::uint64_t stream = 0;
    std::uint64_t id = 0;
    /// 0 names no session.
    std::uint64_t session_uid = 0;
    std::vector<std::string> labels;

    friend bool operator==(const timeline_dg_dispatch_record_t&, const timeline_dg_dispatch_record_t&) = default;
};

/// Kind 10: a GPU device of a layer stream.
struct timeline_device_record_t {
    std::optional<identifier_triple_t> pids;
    std::uint64_t stream = 0;
    std::uint64_t device = 0;
    std::int32_t process = 0;
    std::array<std::uint32_t, 3> properties{};
    std::string name;

    friend bool operator==(const timeline_device_record_t&, const timeline_device_record_t&) = default;
};

/// Kind 11.
struct timeline_dg_pipeline_record_t {
    std::optional<identifier_triple_t> pids;
    std::uint64_t stream = 0;
    std::uint64_t duration = 0;
    std::uint64_t device = 0;
    std::uint64_t value = 0;
    std::uint64_t pipeline = 0;
    std::string name;
    std::vector<std::uint8_t> bytes_b;
    std::vector<std::uint8_t> bytes_a;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_pair;
    std::optional<std::uint64_t> identity_value;

    friend bool operator==(const timeline_dg_pipeline_record_t&, const timeline_dg_pipeline_record_t&) = default;
};

/// Kind 12.
struct timeline_dg_session_record_t {
    std::optional<identifier_triple_t> pids;
    std::uint64_t stream = 0;
    std::uint64_t duration = 0;
    std::uint64_t device = 0;
    std::uint64_t value = 0;
    std::uint64_t pipeline = 0;
    std::uint64_t session_uid = 0;
    std::uint64_t stats_mode = 0;

    friend bool operator==(const timeline_dg_session_record_t&, const timeline_dg_session_record_t&) = default;
};

/// A record of the stream; the kind is the alternative's index.
using gpulayers_timeline_record_t =
    std::variant<timeline_frame_record_t, timeline_submit_record_t, timeline_render_pass_record_t,
                 timeline_dispatch_record_t, timeline_trace_rays_record_t, timeline_image_transfer_record_t,
                 timeline_buffer_transfer_record_t, timeline_as_build_record_t, timeline_as_transfer_record_t,
                 timeline_dg_dispatch_record_t, timeline_device_record_t, timeline_dg_pipeline_record_t,
                 timeline_dg_session_record_t>;

/// Decodes one record. A kind above 12 is "Invalid index for tag list"; a
/// field cut by the record's end is "failed to unpack value; chunk too
/// short"; bytes after the last field are ignored.
[[nodiscard]] gpulayers_timeline_record_t decode_gpulayers_timeline_record(std::span<const std::uint8_t> bytes);

}  // namespace corlith::analysis::cam
