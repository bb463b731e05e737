#pragma once

// The backtrace samples of a virtual machine: one stream per thread under
// directory 5 -> virtual machine, each record naming the call-tree node of
// the sample's stack. Off-CPU samples are held back until their thread runs
// again, so that they carry how long the thread was off the CPU.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/db/executable_path.h"
#include "analysis/db/write/process/call_tree_builder.h"
#include "analysis/db/write/process/scheduler_event_stream.h"
#include "analysis/db/write/process/thread_stream_map.h"
#include "analysis/db/write/process/written_samples.h"
#include "core/assertion.h"
#include "core/types/strong_ids.h"
#include "db/codec/codec.h"

namespace corlith::analysis::db::write {

/// The kind of a sample.
enum class sample_classification_t : std::uint32_t {
    /// Taken at regular intervals.
    periodic = 0,
    /// Triggered by a counter overflow; the first counter value names it.
    counter_overflow = 1,
    /// Taken when the thread left the CPU.
    off_cpu = 2,
    /// Written like the periodic and counter kinds.
    other = 3,
};

struct sample_register_t {
    std::uint64_t number = 0;
    std::uint64_t value = 0;
    /// The executable the value points into, or null.
    const executable_path_t* executable = nullptr;
};

struct sample_register_values_t {
    /// 0 none, 1 32-bit, 2 64-bit.
    std::uint64_t abi = 0;
    std::vector<sample_register_t> registers;
    bool host_is_64_bit = false;
};

struct sample_counter_value_t {
    std::int32_t key = 0;
    std::int64_t value = 0;
};

struct backtrace_sample_t {
    std::int64_t timestamp = 0;
    std::uint32_t cpu = 0;
    unique_thread_id_t thread{};
    sample_classification_t classification = sample_classification_t::periodic;
    /// For off-CPU samples why the thread left the CPU, else scheduled.
    context_switch_reason_t reason = context_switch_reason_t::scheduled;
    /// Innermost frame first.
    std::vector<call_stack_frame_t> call_stack;
    sample_register_values_t register_values;
    std::vector<sample_counter_value_t> counter_values;
};

/// An off-CPU sample waiting for its thread to run again.
struct pending_off_cpu_sample {
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::uint32_t cpu = 0;
    context_switch_reason_t reason = context_switch_reason_t::scheduled;
    std::uint64_t node = 0;
    sample_register_values_t register_values;
    std::vector<sample_counter_value_t> counter_values;
};

/// The top-level directory of the backtrace directories, one per virtual
/// machine.
inline constexpr std::uint64_t backtrace_events_directory_key = 5;

/// Room reserved for a sample record of `registers` registers and `counters`
/// counter values.
[[nodiscard]] constexpr std::size_t backtrace_sample_record_max_size(std::size_t registers,
                                                                     std::size_t counters) noexcept {
    return 36 + 30 * registers + 30 + 15 * counters;
}

template <typename Directory, typename Stream>
class db_backtrace_event_streams_t {
public:
    /// Opens the backtrace directory of virtual machine `vm` in `root`.
    template <typename Root>
        requires std::is_same_v<typename Root::directory_type, Directory> &&
                 std::is_same_v<typename Root::stream_type, Stream>
    db_backtrace_event_streams_t(const std::shared_ptr<Root>& root, vm_uid_t vm, bool off_cpu_mode)
        : threads_(root->add_directory(static_cast<typename Root::root_key_type>(backtrace_events_directory_key))
                       .add_directory(static_cast<std::uint64_t>(vm))),
          off_cpu_mode_(off_cpu_mode) {}

    db_backtrace_event_streams_t(const db_backtrace_event_streams_t&) = delete;
    db_backtrace_event_streams_t& operator=(const db_backtrace_event_streams_t&) = delete;
    /// The thread streams still open close with their writers.
    ~db_backtrace_event_streams_t() = default;

    /// Writes `sample`, holds it back (an off-CPU sample in off-CPU mode) or
    /// drops it (a sample of a thread that exited; an off-CPU sample outside
    /// off-CPU mode, or of the idle or the system-wide thread in it).
    void write_sample_event(const backtrace_sample_t& sample) {
        const unique_thread_id_t thread = sample.thread;
        switch (sample.classification) {
            case sample_classification_t::periodic:
            case sample_classification_t::counter_overflow:
            case sample_classification_t::other:
                if (!exited_.contains(thread)) {
                    write_now(sample, sample.classification);
                }
                return;
            case sample_classification_t::off_cpu:
                if (!off_cpu_mode_) {
                    // A context switch is no CPU time: without off-CPU
                    // recording it has no place in the samples.
                    return;
                }
                if (thread == idle_thread_id || thread == system_wide_thread_id || exited_.contains(thread)) {
                    return;
                }
                {
                    const std::uint64_t node = call_tree_.build_node(sample.call_stack, paths_[thread]);
                    pending_[thread] = pending_off_cpu_sample{sample.timestamp,       next_sequence_++,
                                                              sample.cpu,             sample.reason,
                                                              node,                   sample.register_values,
                                                              sample.counter_values};
                }
                return;
        }
        CORLITH_FAIL("Unexpected sample_classification_t");
    }

    /// The stream of `thread`, opened on first use.
    Stream& thread_stream_for(unique_thread_id_t thread) { return threads_.stream_for(thread); }

    /// Writes the sample pending for `thread`, now that it runs again at
    /// `timestamp`. A switch-in before the sample gives duration 0.
    void emit_pending_off_cpu_sample(std::int64_t timestamp, unique_thread_id_t thread) {
        const auto found = pending_.find(thread);
        if (found == pending_.end()) {
            return;
        }
        write_pending(thread, found->second, timestamp);
        pending_.erase(found);
    }

    /// Ends `thread`: its pending sample is written (off-CPU mode), its stream
    /// closed, and its later samples dropped.
    void thread_exited(std::int64_t timestamp, unique_thread_id_t thread) {
        if (off_cpu_mode_) {
            emit_pending_off_cpu_sample(timestamp, thread);
        }
        mark_thread_exited(thread);
        flush_thread_sample_buffer(thread);
    }

    /// Drops the later samples of `thread`.
    void mark_thread_exited(unique_thread_id_t thread) {
        exited_.insert(thread);
        paths_.erase(thread);
    }
    [[nodiscard]] bool has_exited(unique_thread_id_t thread) const { return exited_.contains(thread); }

    /// Closes the stream of `thread` (its index is sorted and written) and
    /// forgets it; nothing happens when the thread has none.
    void flush_thread_sample_buffer(unique_thread_id_t thread) { threads_.close_thread(thread); }

    [[nodiscard]] bool has_thread_stream(unique_thread_id_t thread) const { return threads_.contains(thread); }
    [[nodiscard]] bool has_pending_off_cpu_sample(unique_thread_id_t thread) const {
        return pending_.contains(thread);
    }
    /// Whether off-CPU samples wait for their thread to run again.
    [[nodiscard]] bool off_cpu_mode() const noexcept { return off_cpu_mode_; }

    /// After the last record: writes the pending samples with their time to
    /// `end` (0 when `end` is earlier), then the call tree, once.
    void finish(std::int64_t end) {
        if (off_cpu_mode_) {
            for (const auto& [thread, pending] : pending_) {
                write_pending(thread, pending, end);
            }
            pending_.clear();
        }
        if (!call_tree_written_) {
            call_tree_.write_call_tree(threads_.directory());
            call_tree_written_ = true;
        }
    }

    /// Closes every thread stream still open (their last index entries are
    /// written); the first failure raises after all were closed. Streams must
    /// be closed before the database root.
    void close() { threads_.close(); }

    [[nodiscard]] const Directory& directory() const noexcept { return threads_.directory(); }
    [[nodiscard]] const call_tree_builder_t& call_tree() const noexcept { return call_tree_; }

    /// Once the call tree is written (`finish`): its nodes, taken from the
    /// builder, and the executable path ids of the register values written;
    /// none before. No sample is written afterwards.
    [[nodiscard]] std::optional<written_backtrace_samples_t> take_written_samples() {
        if (!call_tree_written_) {
            return std::nullopt;
        }
        paths_.clear();
        return written_backtrace_samples_t{call_tree_.take_nodes(), std::exchange(register_path_ids_, {})};
    }

private:
    void write_now(const backtrace_sample_t& sample, sample_classification_t classification) {
        Stream& stream = thread_stream_for(sample.thread);
        const std::uint64_t node = call_tree_.build_node(sample.call_stack, paths_[sample.thread]);
        const std::uint64_t sequence = next_sequence_++;
        write_record(stream, sample.timestamp, sequence, sample.cpu, classification, sample.reason,
                     sample.register_values, node, sample.counter_values, 0);
    }

    void write_pending(unique_thread_id_t thread, const pending_off_cpu_sample& pending, std::int64_t now) {
        // Wrapping difference: timestamps far apart must not overflow.
        const auto difference = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                                          static_cast<std::uint64_t>(pending.timestamp));
        const std::int64_t duration = now < pending.timestamp ? 0 : difference;
        write_record(thread_stream_for(thread), pending.timestamp, pending.sequence, pending.cpu,
                     sample_classification_t::off_cpu, pending.reason, pending.register_values, pending.node,
                     pending.counter_values, duration);
    }

    void write_record(Stream& stream, std::int64_t timestamp, std::uint64_t sequence, std::uint32_t cpu,
                             sample_classification_t classification, context_switch_reason_t reason,
                             const sample_register_values_t& registers, std::uint64_t node,
                             const std::vector<sample_counter_value_t>& counters, std::int64_t duration) {
        auto& buffer = stream.buffer();
        const std::span<std::uint8_t> bytes =
            buffer.allocate({}, backtrace_sample_record_max_size(registers.registers.size(), counters.size()));
        if (bytes.empty()) {
            CORLITH_FAIL("unexpected short write");
        }
        std::span<std::uint8_t> rest = corlith::db::codec::pack(bytes, cpu);
        rest = corlith::db::codec::pack(rest, static_cast<std::uint32_t>(classification));
        rest = corlith::db::codec::pack(rest, static_cast<std::uint32_t>(reason));
        rest = corlith::db::codec::pack(rest, registers.abi);
        rest = corlith::db::codec::pack(rest, static_cast<std::uint64_t>(registers.registers.size()));
        for (const sample_register_t& reg : registers.registers) {
            rest = corlith::db::codec::pack(rest, reg.number);
            rest = corlith::db::codec::pack(rest, reg.value);
            rest = corlith::db::codec::pack(
                rest, reg.executable == nullptr ? std::int64_t{-1} : static_cast<std::int64_t>(reg.executable->id));
            // The registers of a thread mostly point into the images the
            // sample before pointed into.
            if (reg.executable != nullptr && reg.executable != last_register_executable_) {
                last_register_executable_ = reg.executable;
                register_path_ids_.insert(static_cast<std::int64_t>(reg.executable->id));
            }
        }
        CORLITH_CHECK(!rest.empty());
        rest[0] = registers.host_is_64_bit ? 1 : 0;
        rest = rest.subspan(1);
        rest = corlith::db::codec::pack(rest, node);
        rest = corlith::db::codec::pack(rest, static_cast<std::uint64_t>(counters.size()));
        for (const sample_counter_value_t& counter : counters) {
            rest = corlith::db::codec::pack(rest, counter.key);
            rest = corlith::db::codec::pack(rest, counter.value);
        }
        rest = corlith::db::codec::pack(rest, duration);
        const auto location = buffer.commit(rest.size());
        stream.append(timestamp, sequence, location);
    }

    thread_stream_map_t<Directory, Stream> threads_;
    std::uint64_t next_sequence_ = 0;
    call_tree_builder_t call_tree_;
    std::unordered_map<unique_thread_id_t, pending_off_cpu_sample> pending_;
    std::unordered_set<unique_thread_id_t> exited_;
    /// Each thread's last stack in the call tree: a thread's stacks share
    /// their outer frames far more often than the stacks of all threads in
    /// the order they come.
    std::unordered_map<unique_thread_id_t, call_tree_builder_t::path_cache_t> paths_;
    /// The executable path ids the register values written point into, and
    /// the executable of the last one noted.
    std::set<std::int64_t> register_path_ids_;
    const executable_path_t* last_register_executable_ = nullptr;
    bool off_cpu_mode_;
    bool call_tree_written_ = false;
};

/// Completes the off-CPU sample pending for `thread`, if any, now that the
/// thread runs again (or exits) at `timestamp`.
template <typename Directory, typename Stream>
void close_thread_run(db_backtrace_event_streams_t<Directory, Stream>& streams, std::int64_t timestamp,
                      unique_thread_id_t thread) {
    streams.emit_pending_off_cpu_sample(timestamp, thread);
}

}  // namespace corlith::analysis::db::write
