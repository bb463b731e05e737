#pragma once

// Splitting a Perfetto byte stream into trace packets, and the per-sequence
// interning state the packets refer to.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/types/timestamp_tuple.h"
#include "perfetto/trace/trace_packet.pb.h"

namespace corlith::ds::perfetto {

using trace_packet_t = ::perfetto::protos::TracePacket;

/// Where the packet splitter stands in the stream.
enum class state_t : std::uint32_t {
    /// Expecting the field header byte of the next packet.
    field_header = 0,
    /// Reading the packet's length varint.
    length = 1,
    /// Reading the packet's bytes.
    packet_bytes = 2,
};

/// Cuts a serialised `perfetto.protos.Trace` (a run of length-delimited
/// field 1 entries) into packets, also across the boundaries of the chunks
/// that it is fed.
struct trace_packet_parser_t {
    /// Bytes of a packet that arrived in more than one chunk; reused (emptied,
    /// not freed) for each new packet and grown only by the bytes that arrive.
    std::vector<std::uint8_t> buffer;
    /// In `length` the length decoded so far; in `packet_bytes` the number of
    /// packet bytes still missing.
    std::uint32_t pending = 0;
    /// Bit position of the next seven-bit group of the length varint.
    std::uint32_t shift = 0;
    state_t state = state_t::field_header;
    /// The packet last decoded. One message is reused for every packet, so
    /// that its storage is allocated once rather than per packet.
    trace_packet_t decoded;
};

/// What one feed returns.
struct trace_packet_feed_result_t {
    /// First input byte not yet consumed.
    const std::uint8_t* rest = nullptr;
    /// Number of input bytes not yet consumed; 0 when the call consumed its
    /// whole input (`rest` then means nothing).
    std::uint64_t rest_length = 0;
    /// The packet completed by this call, or null. It lives in the parser
    /// and stays valid until the parser is fed again.
    const trace_packet_t* packet = nullptr;
};

/// Consumes input until one packet is complete or the input runs out,
/// keeping partial packets in the parser. Malformed input raises
/// codec_exception_t (invalid_perfetto_trace_message): "invalid field header
/// byte", "invalid packet length" (a length varint longer than five bytes or
/// above 2^32 - 1), "msg_bytes.size() <= 2147483647" (a packet longer than
/// 2147483647 bytes, raised as soon as its length is read) or "failed to
/// parse message".
[[nodiscard]] trace_packet_feed_result_t trace_packet_parser_feed(trace_packet_parser_t& parser,
                                                                  const std::uint8_t* bytes, std::uint64_t length);

/// An interned graphics context.
struct graphics_context_t {
    std::int32_t pid = 0;
    /// 0 undefined, 1 OpenGL, 2 Vulkan, 3 OpenCL.
    std::int32_t api = 0;
};

/// An interned render-stage specification as one of the two tables keeps it:
/// the kind is a `queue_type_t` in the hardware-queue table and a
/// `render_stage_kind_t` in the render-stage table.
struct interned_spec_t {
    std::uint32_t kind = 0;
    std::string name;
};

/// The builtin clocks of a trace that the analyser tells apart.
inline constexpr std::uint32_t builtin_clock_monotonic_raw = 5;
inline constexpr std::uint32_t builtin_clock_boottime = 6;

/// The incremental state of one packet sequence: its interned entries, its
/// default clock and whether it may be used.
struct sequence_state_t {
    explicit sequence_state_t(std::uint32_t id) : sequence_id(id) {}

    std::unordered_map<std::uint64_t, graphics_context_t> graphics_contexts;
    std::unordered_map<std::uint64_t, interned_spec_t> hardware_queues;
    std::unordered_map<std::uint64_t, interned_spec_t> render_stages;
    /// The clock of a packet without its own clock id.
    std::uint32_t default_clock_id = builtin_clock_boottime;
    std::uint32_t sequence_id;
    /// False from creation until the first reset, and after a reported loss.
    bool valid = false;
};

/// Resets the incremental state: empties the three tables, sets the default
/// clock to boot time and marks the state valid.
void clear_interned_map(sequence_state_t& state);

/// Marks the state as not usable; the tables and the default clock stay.
void invalidate_incremental_state(sequence_state_t& state) noexcept;

/// Takes the default clock id of `defaults`, when it carries one.
void apply_packet_defaults(sequence_state_t& state, const ::perfetto::protos::TracePacketDefaults& defaults) noexcept;

/// The packet's time as a monotonic (clock source 4) timestamp, when it has a
/// timestamp taken with the raw monotonic clock (its own clock id, else the
/// state's default); none for every other clock.
[[nodiscard]] std::optional<timestamp_tuple_t> packet_timestamp(const sequence_state_t& state,
                                                                const trace_packet_t& packet) noexcept;

/// Takes the graphics contexts and render-stage specifications of `interned`
/// into the state; a later entry of the same iid replaces the earlier one.
void process_interned_render_stage_data(sequence_state_t& state, const ::perfetto::protos::InternedData& interned);

/// The pid of the interned graphics context, 0 when unknown.
[[nodiscard]] std::int32_t graphics_context_pid(const sequence_state_t& state, std::uint64_t iid) noexcept;
/// The api of the interned graphics context, 0 when unknown.
[[nodiscard]] std::int32_t graphics_context_api(const sequence_state_t& state, std::uint64_t iid) noexcept;

/// The hardware-queue entry of the iid, or null.
[[nodiscard]] const interned_spec_t* find_interned_entry(const sequence_state_t& state, std::uint64_t iid) noexcept;
/// The render-stage entry of the iid, or null.
[[nodiscard]] const interned_spec_t* find_interned_entry_2(const sequence_state_t& state, std::uint64_t iid) noexcept;

/// How one packet stands after the sequence steps that come before its
/// payload is converted.
struct sequence_packet_t {
    sequence_state_t* state = nullptr;
    /// False when the packet needs the incremental state and the state is not
    /// valid; such a packet is skipped.
    bool used = false;
    /// True for the first packet of a run of consecutive skipped packets (the
    /// readers warn once per run).
    bool starts_skipped_run = false;
    /// The packet's time (see `packet_timestamp`); none for a skipped packet.
    std::optional<timestamp_tuple_t> timestamp;
};

/// The sequence states of one stream by trusted packet sequence id, driven in
/// the order both readers of a trace share: find or create the packet's
/// sequence, reset or invalidate it, decide whether the packet may be used,
/// then apply its defaults, take its time and take its interned data.
class sequence_state_map_t {
public:
    [[nodiscard]] sequence_packet_t begin_packet(const trace_packet_t& packet);

    [[nodiscard]] const std::unordered_map<std::uint32_t, sequence_state_t>& states() const noexcept {
        return states_;
    }

private:
    std::unordered_map<std::uint32_t, sequence_state_t> states_;
    bool in_skipped_run_ = false;
};

}  // namespace corlith::ds::perfetto
