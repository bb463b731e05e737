#pragma once

// Pass one over a capture's frames: collects the capture-wide facts pass two
// needs (summary, attributes and ids, tracepoint formats, kernel symbols,
// metadata, sync points) and indexes where and when every piece of timed data
// lies, without writing anything into the analysis database.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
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
#include "jubrelformat/pass_one/external_protocol_tracker/external_protocol_tracker.h"
#include "jubrelformat/state/frame_address.h"
#include "jubrelformat/state/frame_index/frame_index.h"
#include "jubrelformat/state/timestamp_tracker/timestamp_tracker.h"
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

/// What pass one takes from one perf record, read without touching the
/// pass-one state: where it lies in its block, how its time is found and
/// what it hands the timestamp tracker and the kernel symbols.
struct perf_record_entry_t {
    /// How the record's time follows from its fields and the CPU's last time.
    enum class time_rule_t : std::uint8_t {
        /// Not indexed.
        none,
        /// Indexed at no time, past the timestamp tracker.
        untimed,
        /// `perf_record_timestamp` of (cpu, time, attribute).
        sampled,
        /// `perf_record_timestamp_for_id` of (cpu, attribute, time).
        own_field,
        /// The block's device's last time, or none.
        device_last,
    };
    struct comm_t {
        std::uint32_t thread = 0;
        std::uint64_t time = 0;
        std::string name;
    };
    struct aux_t {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        std::uint64_t flags = 0;
    };

    std::uint64_t start = 0;
    std::uint64_t size = 0;
    time_rule_t rule = time_rule_t::none;
    std::uint32_t cpu = 0;
    std::uint64_t time = 0;
    const perf_event_attr* attribute = nullptr;
    std::optional<comm_t> comm;
    std::optional<aux_t> aux;
    std::optional<std::vector<std::uint8_t>> kernel_symbols;
    /// A read record whose event has no attribute: logged when applied, so
    /// that the log keeps the order of the capture.
    bool read_without_attribute = false;
    /// Reading failed after the fields above: the record is not indexed.
    bool failed = false;
};

/// Reads the perf record at `offset` of `block` (of a block `block_length`
/// long from device `device_no`) into `entry` and returns the offset after
/// it. Reads only the attributes of `state`, so that records can be read on
/// several threads while nothing changes them.
std::size_t scan_perf_ring_buffer_record(std::uint64_t common_sample_type, const vm_event_consumer_and_state_t& state,
                                         std::span<const std::uint8_t> block, std::size_t offset,
                                         std::uint32_t device_no, std::uint64_t block_length,
                                         perf_record_entry_t& entry);

/// Hands a scanned record to the pass-one state: the thread name to the
/// timestamp tracker, kernel symbols to the state, and its time (after the
/// CPU's last time in `last`) and place to the frame index. Records must be
/// applied in the order of the capture.
void apply_perf_ring_buffer_record(vm_event_consumer_and_state_t& state, ds::perf::last_timestamp_map_t& last,
                                   const state::frame_address& frame, std::uint64_t block_offset_in_frame,
                                   std::uint32_t device_no, const perf_record_entry_t& entry);

/// The records of one perf data frame in order, each with its block; when
/// reading failed, the failure after the records read before it.
struct perf_frame_scan_t {
    struct record_t {
        std::uint64_t block_offset = 0;
        std::uint32_t device_no = 0;
        perf_record_entry_t entry;
    };
    std::vector<record_t> records;
    std::exception_ptr failure;
};

/// Reads every record of a perf data frame's payload (after its kind byte at
/// `position`) under the attributes of `state`; never throws, a failure is
/// kept in the result.
void scan_perf_data_frame(const vm_event_consumer_and_state_t& state, std::span<const std::uint8_t> payload,
                          std::size_t position, perf_frame_scan_t& scan);

/// How pass one decodes: with `scan_threads` above 0 perf data frames are
/// read ahead on that many threads while the frames before them are applied
/// in order; 0 reads every frame on the caller.
struct pass_one_decode_settings_t {
    std::size_t scan_threads = 0;
    /// Frames read ahead at most.
    std::size_t window = 64;
};

/// The scan threads for `hardware_threads` processors: none on one, else
/// up to 6 beside the caller.
[[nodiscard]] std::size_t default_pass_one_scan_threads(std::size_t hardware_threads) noexcept;

/// Decodes every frame of one VM's data in pass one. With scan threads,
/// perf data frames are read ahead and their effects land later, in the
/// order of the frames; `finish` applies the rest. A payload handed over
/// must stay valid until the decoder is gone.
class perf_pass_one_frame_decoder_t {
public:
    perf_pass_one_frame_decoder_t(pass_one_results& results, vm_event_consumer_and_state_t& state,
                                  pass_one_decode_settings_t settings = {});
    perf_pass_one_frame_decoder_t(const perf_pass_one_frame_decoder_t&) = delete;
    perf_pass_one_frame_decoder_t& operator=(const perf_pass_one_frame_decoder_t&) = delete;
    /// Waits for frames being read and drops what was not applied.
    ~perf_pass_one_frame_decoder_t();

    /// One frame payload (never empty) at `address`. Failures are exceptions
    /// that end pass one for the capture; a failure in a frame read ahead is
    /// raised once the frames before it have been applied, by this call or
    /// a later one or by `finish`.
    void decode_frame(const state::frame_address& address, std::span<const std::uint8_t> payload);
    /// Applies every frame read ahead; after a failure has been raised it
    /// applies nothing more.
    void finish();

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
    void apply_perf_frame_scan(const state::frame_address& address, const perf_frame_scan_t& scan);
    void apply_front();

    class scan_pool_t;

    pass_one_results& results_;
    vm_event_consumer_and_state_t& state_;
    external_protocol_tracker external_;
    ds::perf::last_timestamp_map_t last_timestamps_;
    pass_one_decode_settings_t settings_;
    std::unique_ptr<scan_pool_t> pool_;
    /// A frame read ahead failed when applied.
    bool failed_ = false;
};

}  // namespace corlith::jubrelformat::pass_one
