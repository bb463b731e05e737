#pragma once

// The interfaces through which counter samples and scheduling notifications
// reach the writers of counter streams, and the small helpers they share: the
// counter value record and the zero-run filter.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/assertion.h"
#include "core/types/strong_ids.h"
#include "db/codec/codec.h"

namespace corlith::analysis::db::write {

using device_no_t = std::uint32_t;

/// The thread written for a sample without one.
inline constexpr std::uint64_t system_wide_utid = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t idle_utid = 0;

/// Top-level directories of the analysis database that hold counter streams.
inline constexpr std::uint64_t activity_root_directory_key = 1;
inline constexpr std::uint64_t counter_root_directory_key = 8;

/// The two ids that are not threads, by name, for the checks on thread ids.
namespace counter_ids {
struct unique_thread_id_t {
    static constexpr std::uint64_t idle = idle_utid;
    static constexpr std::uint64_t system_wide = system_wide_utid;
};
}  // namespace counter_ids

[[nodiscard]] constexpr bool is_real_thread(std::uint64_t utid) noexcept {
    return utid != idle_utid && utid != system_wide_utid;
}

class event_stream_consumer_base_t {
public:
    virtual ~event_stream_consumer_base_t() = default;
};

class thread_exit_event_stream_consumer_t : public event_stream_consumer_base_t {
public:
    virtual void on_thread_exit(std::int64_t timestamp, std::uint64_t utid) = 0;
};

class counter_event_stream_consumer_t : public thread_exit_event_stream_consumer_t {
public:
    /// Writes out any sample still held back.
    virtual void flush() = 0;
    virtual void on_counter_value(std::int64_t timestamp, std::optional<device_no_t> device_no,
                                  std::optional<std::uint64_t> utid, std::int64_t value) = 0;
    /// The highest device number seen (or implied by the core count).
    [[nodiscard]] virtual device_no_t get_max_device_no() const = 0;
};

/// A counter consumer that the CPU-attributable scheduler monitor tells which
/// thread runs on which CPU.
class cpu_attributable_counter_event_stream_consumer_t : public counter_event_stream_consumer_t {
public:
    virtual void on_switch(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t old_utid,
                           std::uint64_t new_utid) = 0;
    virtual void on_idle(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t utid, bool active) = 0;
};

/// Receivers of the capture's raw scheduling events (the scheduler monitors).
class context_switch_event_stream_consumer_t : public event_stream_consumer_base_t {
public:
    virtual void handle_context_switch(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t utid) = 0;
};

class scheduler_trace_event_stream_consumer_t : public context_switch_event_stream_consumer_t {
public:
    virtual void handle_thread_exit(std::int64_t timestamp, std::uint64_t utid) = 0;
};

class idle_event_stream_consumer_t : public event_stream_consumer_base_t {
public:
    virtual void handle_idle(std::int64_t timestamp, std::uint32_t cpu, bool active) = 0;
};

/// The longest counter value record: device, thread, duration, value.
inline constexpr std::size_t counter_value_record_max_size = 35;

/// Encodes a counter value record into `out`; returns the bytes used.
[[nodiscard]] inline std::size_t encode_counter_value_record(std::span<std::uint8_t, counter_value_record_max_size> out,
                                                             device_no_t device_no, std::uint64_t utid,
                                                             std::int64_t duration, std::int64_t value) noexcept {
    return corlith::db::codec::pack_fields(std::span<std::uint8_t>(out), device_no, utid, duration, value);
}

/// Writes the counter values of one stream.
template <typename Stream>
struct counter_value_stream_encoder_t {
    static void write(Stream& stream, std::int64_t key_timestamp, std::uint64_t sequence, device_no_t device_no,
                      std::uint64_t utid, std::int64_t duration, std::int64_t value) {
        std::array<std::uint8_t, counter_value_record_max_size> record{};
        const std::size_t used = encode_counter_value_record(record, device_no, utid, duration, value);
        CORLITH_CHECK(used != 0);
        (void)stream.write_record(key_timestamp, sequence, {}, std::span<const std::uint8_t>(record.data(), used));
    }
};

/// The per-CPU records of a CPU-attributed consumer, made on first mention,
/// and the highest CPU number mentioned.
template <typename Record>
struct cpu_table_t {
    std::unordered_map<std::uint32_t, std::unique_ptr<Record>> cpus;
    std::uint32_t max_cpu = 0;

    Record& cpu_record(std::uint32_t cpu) {
        max_cpu = std::max(max_cpu, cpu);
        auto& slot = cpus[cpu];
        if (!slot) {
            slot = std::make_unique<Record>();
            slot->cpu = cpu;
        }
        return *slot;
    }

    [[nodiscard]] const Record* find_cpu(std::uint32_t cpu) const {
        const auto it = cpus.find(cpu);
        return it == cpus.end() ? nullptr : it->second.get();
    }
};

/// Remembers, per (device, thread), whether the last value was zero, so that
/// of a run of zeros only the first is written.
class zero_run_filter {
public:
    /// Whether a record of `value` for (device, thread) is to be written.
    [[nodiscard]] bool should_write(device_no_t device_no, std::uint64_t utid, std::int64_t value) {
        if (value == 0) {
            return marked_[utid].insert(device_no).second;
        }
        const auto it = marked_.find(utid);
        if (it != marked_.end()) {
            it->second.erase(device_no);
        }
        return true;
    }

    /// Forgets the marks of `utid` on every device.
    void unmark(std::uint64_t utid) { marked_.erase(utid); }

private:
    std::unordered_map<std::uint64_t, std::unordered_set<device_no_t>> marked_;
};

}  // namespace corlith::analysis::db::write
