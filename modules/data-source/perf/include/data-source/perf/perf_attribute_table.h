#pragma once

// The perf event attributes of a capture, and the table of one VM's events
// by the daemon's key.

#include <cstdint>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>

#include <linux/perf_event.h>

namespace corlith::jubrelformat::pass_one {

/// A perf event's attributes as the capture carries them: the kernel's
/// structure field by field up to its third reserved field, with the
/// kernel's bit-field word kept whole in `flag_bits`. Fields the record did
/// not carry are 0.
struct perf_event_attr {
    std::uint32_t type = 0;
    /// The size the record declared.
    std::uint32_t size = 0;
    std::uint64_t config = 0;
    /// Also the sample frequency when the `freq` flag is set.
    std::uint64_t sample_period = 0;
    std::uint64_t sample_type = 0;
    std::uint64_t read_format = 0;
    std::uint64_t flag_bits = 0;
    std::uint32_t wakeup_watermark = 0;
    std::uint32_t bp_type = 0;
    std::uint64_t config1 = 0;
    std::uint64_t config2 = 0;
    std::uint64_t branch_sample_type = 0;
    std::uint64_t sample_regs_user = 0;
    std::uint32_t sample_stack_user = 0;
    std::int32_t clockid = 0;
    std::uint64_t sample_regs_intr = 0;
    std::uint32_t aux_watermark = 0;
    std::uint16_t sample_max_stack = 0;
    std::uint16_t reserved2 = 0;
    std::uint32_t aux_sample_size = 0;
    std::uint32_t reserved3 = 0;
};
static_assert(sizeof(perf_event_attr) == 120 && std::has_unique_object_representations_v<perf_event_attr>,
              "perf_event_attr must be the kernel's layout without padding");

/// Byte-wise equality of every field.
[[nodiscard]] bool operator==(const perf_event_attr& a, const perf_event_attr& b) noexcept;

/// Bit positions in `perf_event_attr::flag_bits` (the kernel's bit-field order).
namespace perf_attr_flag {
inline constexpr unsigned disabled = 0;
inline constexpr unsigned inherit = 1;
inline constexpr unsigned pinned = 2;
inline constexpr unsigned exclusive = 3;
inline constexpr unsigned exclude_user = 4;
inline constexpr unsigned exclude_kernel = 5;
inline constexpr unsigned exclude_hv = 6;
inline constexpr unsigned exclude_idle = 7;
inline constexpr unsigned mmap = 8;
inline constexpr unsigned comm = 9;
inline constexpr unsigned freq = 10;
inline constexpr unsigned inherit_stat = 11;
inline constexpr unsigned enable_on_exec = 12;
inline constexpr unsigned task = 13;
inline constexpr unsigned watermark = 14;
/// Two bits wide.
inline constexpr unsigned precise_ip = 15;
inline constexpr unsigned mmap_data = 17;
inline constexpr unsigned sample_id_all = 18;
inline constexpr unsigned exclude_host = 19;
inline constexpr unsigned exclude_guest = 20;
inline constexpr unsigned exclude_callchain_kernel = 21;
inline constexpr unsigned exclude_callchain_user = 22;
inline constexpr unsigned mmap2 = 23;
inline constexpr unsigned comm_exec = 24;
inline constexpr unsigned use_clockid = 25;
inline constexpr unsigned context_switch = 26;
inline constexpr unsigned write_backward = 27;
inline constexpr unsigned namespaces = 28;
inline constexpr unsigned ksymbol = 29;
inline constexpr unsigned bpf_event = 30;
inline constexpr unsigned aux_output = 31;
inline constexpr unsigned cgroup = 32;
inline constexpr unsigned text_poke = 33;
inline constexpr unsigned build_id = 34;
inline constexpr unsigned inherit_thread = 35;
inline constexpr unsigned remove_on_exec = 36;
inline constexpr unsigned sigtrap = 37;

[[nodiscard]] constexpr std::uint64_t bit(unsigned position) noexcept { return std::uint64_t{1} << position; }
}  // namespace perf_attr_flag

/// The sample-type bits that decide where a record's event id lies.
inline constexpr std::uint64_t perf_id_position_mask = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME |
                                                       PERF_SAMPLE_ADDR | PERF_SAMPLE_ID | PERF_SAMPLE_CPU |
                                                       PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_IDENTIFIER;
static_assert(perf_id_position_mask == 0x102CF);

/// The perf events of one VM: attributes by the daemon's key, the kernel's
/// event ids by key, the sample-id layout all attributes share, and the
/// metric keys the capture declares. Conflicts raise codec_exception_t code
/// 16 ("Invalid perf_event_attr") with a message naming the conflict.
class perf_attribute_table {
public:
    struct event_key_entry_t {
        std::set<std::int32_t> metric_keys;
        std::uint64_t event_code = 0;
        std::int32_t type = 0;
    };

    /// Adds the attributes of `key`. The same key again must carry the same
    /// attributes; a new key must keep the event id where all others have it.
    void add_attribute(std::int32_t key, const perf_event_attr& attributes);

    /// The key of event id `id`; for an unknown id 0 the key of records
    /// without id, if the capture has one.
    [[nodiscard]] std::optional<std::int32_t> find_by_key_in_id_map(std::uint64_t id) const;
    /// The attributes of `key`, or null.
    [[nodiscard]] const perf_event_attr* find_attributes(std::int32_t key) const;
    /// Sets (or replaces) the key of event id `id`.
    void add_id(std::uint64_t id, std::int32_t key);

    /// Metric key `metric_key` counts event `event_key` (types 0 to 2).
    void add_metric_event_key(std::int32_t metric_key, std::uint64_t event_code, std::int32_t event_key,
                              std::int32_t type);
    /// Metric key `metric_key` is normalised by event `event_key` (type 3).
    void add_metric_norm_key(std::int32_t metric_key, std::uint64_t event_code, std::int32_t event_key);
    [[nodiscard]] const event_key_entry_t* find_event_key(std::int32_t event_key) const;
    /// Every metric event by its event key.
    [[nodiscard]] const std::unordered_map<std::int32_t, event_key_entry_t>& event_keys() const noexcept {
        return event_keys_;
    }
    [[nodiscard]] const std::unordered_map<std::int32_t, std::unordered_map<std::uint64_t, std::int32_t>>& norm_keys()
        const noexcept {
        return norm_keys_;
    }

    /// Keys of attributes that sample per thread: TID in the sample type and
    /// not inherited without inherit_stat.
    [[nodiscard]] std::set<std::int32_t> per_thread_attribute_keys() const;

    [[nodiscard]] std::uint64_t common_id_bits() const noexcept { return common_id_bits_; }
    [[nodiscard]] std::optional<std::int32_t> default_key() const noexcept { return default_key_; }
    [[nodiscard]] bool any_context_switch() const noexcept { return any_context_switch_; }
    [[nodiscard]] const std::unordered_map<std::int32_t, perf_event_attr>& attributes() const noexcept {
        return attributes_;
    }

private:
    std::unordered_map<std::int32_t, perf_event_attr> attributes_;
    std::unordered_map<std::uint64_t, std::int32_t> id_to_key_;
    std::unordered_map<std::int32_t, event_key_entry_t> event_keys_;
    std::unordered_map<std::int32_t, std::unordered_map<std::uint64_t, std::int32_t>> norm_keys_;
    std::uint64_t common_id_bits_ = 0;
    std::optional<std::int32_t> default_key_;
    bool any_context_switch_ = false;
};

}  // namespace corlith::jubrelformat::pass_one
