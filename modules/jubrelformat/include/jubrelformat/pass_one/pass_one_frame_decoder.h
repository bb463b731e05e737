#pragma once

// Pass one over a capture's frames: collects the capture-wide facts pass two
// needs (summary, attributes and ids, tracepoint formats, kernel symbols,
// metadata, sync points) and indexes where and when every piece of timed data
// lies, without writing anything into the analysis database.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/types/strong_ids.h"
#include "core/types/timestamp_tuple.h"
#include "data-source/ftrace/tracepoint.h"
#include "data-source/linux/kallsyms_parser.h"
#include "data-source/perf/codec/ring_buffer_parser.h"
#include "data-source/perf/perf_attribute_table.h"
#include "jubrelformat/pass_one/external_protocol_tracker.h"
#include "jubrelformat/state/frame_address.h"
#include "jubrelformat/state/frame_index.h"
#include "jubrelformat/state/timestamp_tracker.h"
#include "jubrelformat/types/capture_version_code.h"

namespace corlith::jubrelformat::pass_one {

/// Reads the fields of one frame payload; every read names its field, which
/// is the message of the codec_exception_t raised when it fails.
class frame_reader_t {
public:
    explicit frame_reader_t(std::span<const std::uint8_t> payload, std::size_t position = 0)
        : payload_(payload), position_(position) {}

    [[nodiscard]] bool at_end() const noexcept { return position_ >= payload_.size(); }
    [[nodiscard]] std::size_t position() const noexcept { return position_; }
    [[nodiscard]] std::size_t remaining() const noexcept { return at_end() ? 0 : payload_.size() - position_; }
    [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept { return payload_; }

    std::int32_t read_i32(const char* field);
    std::uint32_t read_u32_packed(const char* field) { return static_cast<std::uint32_t>(read_i32(field)); }
    std::int64_t read_i64(const char* field);
    /// Four bytes little-endian.
    std::uint32_t read_u32(const char* field);
    std::uint8_t read_u8(const char* field);
    /// A packed byte count and that many bytes.
    std::string read_string(const char* field);
    std::vector<std::uint8_t> read_bytes(const char* field);
    /// Bytes up to a zero byte (consumed, not kept), or to the end.
    std::string read_c_string();
    /// Moves past `count` bytes, which the caller has checked are there.
    void skip(std::size_t count) noexcept { position_ += count; }

private:
    std::span<const std::uint8_t> read_counted(const char* field);

    std::span<const std::uint8_t> payload_;
    std::size_t position_;
};

/// One core of a summary's core list.
struct core_name_t {
    std::string name;
    std::uint32_t cpuid = 0;
    std::int32_t second_value = -1;
};

/// The host's clocks from the first summary of VM 0.
struct host_summary_t {
    std::uint64_t wallclock_time = 0;
    std::uint64_t boot_time = 0;
    std::uint64_t monotonic_time = 0;
    std::uint64_t clock_monotonic_start = 0;
    bool clock_monotonic_start_present = false;
};

/// What pass one learns for the whole conversion, shared by every VM.
struct pass_one_results {
    std::set<vm_uid_t> not_system_wide;
    std::map<vm_uid_t, std::map<std::uint32_t, core_name_t>> core_names;
    std::optional<host_summary_t> host_summary;
    std::map<vm_uid_t, std::map<std::string, std::string>> summary_attributes;
    std::set<std::tuple<vm_uid_t, std::uint32_t, std::string>> metadata;
};

struct kernel_version_numbers_t {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    friend bool operator==(const kernel_version_numbers_t&, const kernel_version_numbers_t&) = default;
};

/// A tracepoint format text as a proc record carries it.
struct linux_tracepoint_fmt_event_t {
    enum class type_t : std::int32_t { header_event = 0, header_page = 1, format = 2 };
    type_t type = type_t::format;
    std::string text;
};

/// The pass-one state of one VM.
struct vm_event_consumer_and_state_t {
    vm_event_consumer_and_state_t(state::frame_index_t& index, capture::capture_version_code_t version,
                                  vm_uid_t vm = vm_uid_t{}, vm_uid_t results_vm = vm_uid_t{})
        : vm_uid(vm), results_vm_uid(results_vm), frame_index(index), tracker(index), capture_version(version) {}

    /// Whether the capture version is at least (major, minor, patch); a
    /// version without comparable numbers is not.
    [[nodiscard]] bool version_at_least(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) const;

    /// The attribute of a perf event id, or null.
    [[nodiscard]] const perf_event_attr* find_attribute_for_id(std::uint64_t id) const;

    /// A tracepoint format text (header_event, header_page or a format).
    void on_tracepoint_format(const linux_tracepoint_fmt_event_t& event);
    /// A kernel symbol list in the text form of /proc/kallsyms.
    void parse_kernel_symbols(std::string_view text);

    vm_uid_t vm_uid;
    vm_uid_t results_vm_uid;
    state::frame_index_t& frame_index;
    state::timestamp_tracker_t tracker;
    std::optional<kernel_version_numbers_t> kernel_version;
    bool perf_access = false;
    perf_attribute_table attributes;
    std::optional<ds::ftrace::header_event_format_t> tracepoint_header_event;
    std::optional<std::vector<ds::ftrace::tracepoint_field_t>> tracepoint_header_page;
    std::unordered_map<std::uint64_t, ds::ftrace::tracepoint_format_t> tracepoint_formats;
    std::map<std::string, std::uint64_t, std::less<>> tracepoint_ids_by_name;
    /// Kernel symbols in the order read, module ranges and build ids.
    ds::lnx::kallsyms_parser_t kernel_symbols;
    capture::capture_version_code_t capture_version;
};

/// Where a perf data block lies and which CPU's ring buffer it came from.
struct perf_block_context_t {
    ds::perf::last_timestamp_map_t& last_timestamps;
    std::uint32_t device_no = 0;
    state::frame_address frame;
    std::uint64_t block_offset_in_frame = 0;
    std::uint64_t block_length = 0;
};

/// Parses the one perf record at `offset` of `block` into the pass-one state
/// and returns the offset after it.
std::size_t parse_perf_ring_buffer_record(std::uint64_t common_sample_type, vm_event_consumer_and_state_t& state,
                                          std::span<const std::uint8_t> block, std::size_t offset,
                                          perf_block_context_t& context);

/// Decodes every frame of one VM's data in pass one.
class perf_pass_one_frame_decoder_t {
public:
    perf_pass_one_frame_decoder_t(pass_one_results& results, vm_event_consumer_and_state_t& state)
        : results_(results), state_(state), external_(state.frame_index, state.vm_uid) {}

    /// One frame payload (never empty) at `address`. Failures are exceptions
    /// that end pass one for the capture.
    void decode_frame(const state::frame_address& address, std::span<const std::uint8_t> payload);

    [[nodiscard]] const external_protocol_tracker& external() const noexcept { return external_; }
    [[nodiscard]] const ds::perf::last_timestamp_map_t& last_timestamps() const noexcept { return last_timestamps_; }

private:
    void decode_summary(frame_reader_t& reader);
    void decode_block_counter(const state::frame_address& address, frame_reader_t& reader);
    void decode_perf_data(const state::frame_address& address, frame_reader_t& reader);
    void decode_spe_aux(const state::frame_address& address, frame_reader_t& reader);
    void decode_perf_sync_thread(frame_reader_t& reader);
    void decode_metadata(frame_reader_t& reader);
    void decode_proc_frame(const state::frame_address& address, frame_reader_t& reader);

    pass_one_results& results_;
    vm_event_consumer_and_state_t& state_;
    external_protocol_tracker external_;
    ds::perf::last_timestamp_map_t last_timestamps_;
};

}  // namespace corlith::jubrelformat::pass_one
