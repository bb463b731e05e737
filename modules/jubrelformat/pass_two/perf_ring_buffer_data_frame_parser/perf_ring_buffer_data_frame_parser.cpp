/*
 * Turns blocks of perf records into timeline events. A block is walked record by record: the
 * header gives the type and length, the body and the identity trailer behind it give task, CPU and
 * clock value, and the mapped time goes to the sink with the event. Samples take a longer path
 * that may yield context switches, counter values and a backtrace from one record. Clocks, last
 * counter values, throttling, data loss and the announced next task are remembered between
 * records, so records must be parsed in the order they were captured.
 */
#include "jubrelformat/pass_two/perf_ring_buffer_data_frame_parser/perf_ring_buffer_data_frame_parser.h"

#include <linux/perf_event.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/logging/log.h"

namespace corlith::jubrelformat::pass_two {

namespace {

using ds::perf::attribute_t;
using ds::perf::decoded_sample_id_t;
using ds::perf::decoded_sample_t;
using ds::perf::perf_record_words_t;
using ds::perf::perf_sample_regs_abi_t;
namespace flag = pass_one::perf_attr_flag;

// Records of this type have their raw payload read and dropped; no event comes from them.
constexpr std::uint32_t collector_record_type = 0x8001;
// What the two upper misc bits mean depends on the record type. Bit 13 marks a data mapping on
// mmap records, an exec on comm records and a switch-out on switch records.
constexpr std::uint16_t misc_bit_13 = 1u << 13;
// On MMAP2 records bit 14 says that a build id takes the place of the device and inode words; on
// switch records it says that the outgoing task was preempted.
constexpr std::uint16_t misc_bit_14 = 1u << 14;
constexpr std::uint32_t loss_colour = 0xFFFF0000u;
constexpr std::uint32_t corruption_category = 14;
constexpr std::uint32_t high_severity = 2;
constexpr const char* loss_description = "Some data was lost during the capture process. This report will be incomplete.";
// A throttle with no matching unthrottle stops blocking samples after this time. With a throttle
// at 1,000,000 ns, a sample at 4,999,999 is still refused by the timeout check and one at
// 5,000,000 passes it.
constexpr std::int64_t throttle_timeout_ns = 4'000'000;
constexpr std::uint32_t software_type = PERF_TYPE_SOFTWARE;

// A null attribute has no bits set, so callers can pass the attribute of a trailer whose event was
// not found and get their fallback.
bool has(const attribute_t* attribute, std::uint64_t bit) noexcept {
    return attribute != nullptr && (attribute->sample_type & bit) != 0;
}

bool has_flag(const attribute_t& attribute, unsigned position) noexcept {
    return (attribute.flag_bits & flag::bit(position)) != 0;
}

// Perf puts its context markers in the topmost values of the 64-bit range: PERF_CONTEXT_MAX is
// -4095 and PERF_CONTEXT_USER is -512, so as unsigned numbers the markers lie at or above the
// limit and real addresses below it.
bool is_marker(std::uint64_t entry) noexcept { return entry >= static_cast<std::uint64_t>(PERF_CONTEXT_MAX); }

/// A software timer event (cpu-clock, task-clock) that takes samples.
bool is_timer(const attribute_t& attribute) noexcept {
    // An event with neither a period nor the freq flag merely counts and takes no samples, so it
    // cannot serve as the periodic source.
    return attribute.type == PERF_TYPE_SOFTWARE &&
           (attribute.config == PERF_COUNT_SW_CPU_CLOCK || attribute.config == PERF_COUNT_SW_TASK_CLOCK) &&
           (attribute.sample_period != 0 || has_flag(attribute, flag::freq));
}

/// The name perf gives an event of the generic types, else its type and
/// config.
std::string event_name(const attribute_t& attribute) {
    // Both tables are indexed by the attribute's config, so their order has to follow perf's
    // PERF_COUNT_SW_* and PERF_COUNT_HW_* numbering; a new name can only go at the end, under the
    // next number.
    static constexpr const char* software[] = {"cpu-clock",       "task-clock",      "page-faults",
                                               "context-switches", "cpu-migrations", "minor-faults",
                                               "major-faults",    "alignment-faults", "emulation-faults"};
    static constexpr const char* hardware[] = {"cycles",        "instructions",        "cache-references",
                                               "cache-misses",  "branch-instructions", "branch-misses",
                                               "bus-cycles",    "stalled-cycles-frontend",
                                               "stalled-cycles-backend", "ref-cycles"};
    // The bound keeps newer or unlisted configs from indexing past the table; they get the numeric
    // text below.
    if (attribute.type == PERF_TYPE_SOFTWARE && attribute.config < std::size(software)) {
        return software[attribute.config];
    }
    if (attribute.type == PERF_TYPE_HARDWARE && attribute.config < std::size(hardware)) {
        return hardware[attribute.config];
    }
    // The longest text, with a ten-digit type and sixteen hex digits, takes 47 characters and the
    // terminator, so it is not cut.
    char text[64];
    std::snprintf(text, sizeof text, "event type %u config 0x%llx", static_cast<unsigned>(attribute.type),
                  static_cast<unsigned long long>(attribute.config));
    return text;
}

// Stands for the incoming side of a switch when the CPU goes idle or its next task is not known.
task_id_t no_task() noexcept { return task_id_t{std::nullopt, thread_id_t::idle_or_invalid}; }

// Holds a reference, so the optional must outlive the wrapper; it is meant for use inside a single
// log statement.
struct task_text_t {
    const std::optional<task_id_t>& task;
};

// Prints "{10, 12}" for pid 10 and tid 12, "{12}" when the pid is unknown and "{}" when there is
// no task.
std::ostream& operator<<(std::ostream& out, const task_text_t& text) {
    const auto& task = text.task;
    out << "{";
    if (task) {
        if (task->pid) {
            out << *task->pid << ", ";
        }
        out << static_cast<std::int32_t>(task->tid);
    }
    return out << "}";
}

// Entries come out in the map's own order; an empty map prints as "{}".
template <typename Map>
void print_map(std::ostream& out, const Map& map) {
    out << "{";
    bool first = true;
    for (const auto& [key, time] : map) {
        out << (first ? "" : ", ") << "{" << key << ", " << time << "}";
        first = false;
    }
    out << "}";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const throttle_state_t& state) {
    out << "{ unthrottle_timestamp=" << state.unthrottle_timestamp << ", pending_removal_timestamp=";
    print_map(out, state.pending_removal_timestamp);
    out << ", event_key_to_throttle_timestamp=";
    print_map(out, state.event_key_to_throttle_timestamp);
    return out << " }";
}

// Perf stores ids as unsigned 32-bit numbers. The casts bring 0xFFFFFFFF back to -1 before
// from_perf sees it.
task_id_t perf_task(std::uint32_t pid, std::uint32_t tid) noexcept {
    return task_id_t::from_perf(static_cast<std::int32_t>(pid), static_cast<std::int32_t>(tid));
}

// Event keys and throttling.

std::uint64_t perf_state_tracker_t::event_key_for_id(std::uint64_t id, const std::optional<task_id_t>& task,
                                                     bool per_thread) {
    // An inherited counter has one id in several threads, each with its own running value, so such
    // ids are looked up in a map per thread. Samples without a task share the map of thread 0.
    // Both kinds of map draw from the same next_key_, so a key from one cannot equal a key from
    // the other.
    auto& map = per_thread ? thread_keys_[task ? static_cast<std::uint32_t>(task->tid) : 0u] : keys_;
    // The number is used up only if the id is new. If next_key_ is 5, id 70 gets 5 and keeps it on
    // later calls, and the next new id gets 6.
    const auto [it, inserted] = map.try_emplace(id, next_key_);
    if (inserted) {
        ++next_key_;
    }
    return it->second;
}

// Notes a throttle or unthrottle of one metric event on one CPU, under each key related to the
// metric. is_throttled_ebs_sample later reads these states, and both skip records of type 2, so
// the two tests must stay alike.
void perf_state_tracker_t::throttle_metric(bool unthrottle, std::uint32_t cpu, std::int64_t time,
                                           std::int32_t attribute_key, const metric_record_t& record) {
    if (record.type == 2) {
        return;
    }
    for (const std::int32_t related : record.related_keys) {
        throttle_state_t& s = throttle_state(cpu, related);
        if (!unthrottle) {
            // The latest throttle time is kept, so an older record arriving late does not shorten
            // the blocked period.
            const auto [it, inserted] = s.event_key_to_throttle_timestamp.try_emplace(attribute_key, time);
            if (!inserted) {
                it->second = std::max(it->second, time);
            }
            // A new throttle cancels a removal that was under way; otherwise the next sample would
            // clear the entry at once instead of being discarded as the first after the throttle.
            s.pending_removal_timestamp.erase(attribute_key);
        } else {
            const auto it = s.event_key_to_throttle_timestamp.find(attribute_key);
            // An unthrottle older than the throttle belongs to an earlier episode. With a throttle
            // at 100, one at 90 changes nothing, while one at 120 clears the entry and moves
            // unthrottle_timestamp to at least 120.
            if (it != s.event_key_to_throttle_timestamp.end() && time >= it->second) {
                s.event_key_to_throttle_timestamp.erase(it);
                s.pending_removal_timestamp.erase(attribute_key);
                s.unthrottle_timestamp = std::max(s.unthrottle_timestamp, time);
            }
        }
    }
}

// Decides whether a metric sample of event j at time t must be dropped. The first loop updates the
// state of j itself, the second looks at throttles of all events under the related keys. Because
// it changes state, it must be called once per sample and in sample order.
bool perf_state_tracker_t::is_throttled_ebs_sample(std::uint32_t cpu, std::int64_t t, const metric_record_t& record,
                                                   std::int32_t j) {
    if (record.type == 2 || record.related_keys.empty()) {
        return false;
    }
    bool first_after_unthrottle = false;
    for (const std::int32_t k : record.related_keys) {
        throttle_state_t& s = throttle_state(cpu, k);
        const auto it = s.event_key_to_throttle_timestamp.find(j);
        // Throttles at or after the sample's time are left alone in this loop; the second loop
        // still judges them.
        if (it == s.event_key_to_throttle_timestamp.end() || !(it->second < t)) {
            continue;
        }
        // No unthrottle lies between the throttle and this sample, so the sample itself is taken
        // as the sign that the event runs again. It may still be refused below, since the throttle
        // entry stays.
        if (s.unthrottle_timestamp <= it->second || s.unthrottle_timestamp > t) {
            CORLITH_LOG(trace) << "Found a sample after a throttle, but there was no unthrottle received. Moving to "
                                  "unthrottled state for "
                               << j << " on " << cpu << " @ " << t << " for key " << k << " with state " << s;
            s.unthrottle_timestamp = std::max(s.unthrottle_timestamp, t);
        } else {
            CORLITH_LOG(trace) << "Previously throttled and unthrottled EBS metric event " << j << " on " << cpu
                               << " is sampled at " << t << " in event " << k << " with state " << s;
            // Clearing takes two samples. Throttled at 1,000,000 with no unthrottle record, a
            // sample at 3,000,000 sets the unthrottle time and fails the timeout, one at 4,000,000
            // is noted as pending and dropped, and one at 4,500,000 erases the entry and is
            // accepted if nothing else blocks it.
            if (s.pending_removal_timestamp.count(j) != 0) {
                // The iterator is invalid after this erase, so nothing below may use it in this
                // round.
                s.event_key_to_throttle_timestamp.erase(it);
                s.pending_removal_timestamp.erase(j);
                s.unthrottle_timestamp = std::max(s.unthrottle_timestamp, t);
            } else {
                s.pending_removal_timestamp.emplace(j, t);
                first_after_unthrottle = true;
            }
        }
    }
    // Returning only after the loop lets the state of every related key be updated, not just that
    // of the first key that matched.
    if (first_after_unthrottle) {
        CORLITH_LOG(trace) << "    - This is the first sample after an unthrottle for this event, so discarding";
        return true;
    }
    for (const std::int32_t k : record.related_keys) {
        throttle_state_t& s = throttle_state(cpu, k);
        // The unthrottle time only moves forward, so a sample older than it falls into a period
        // still regarded as throttled.
        if (t < s.unthrottle_timestamp) {
            CORLITH_LOG(trace) << "Discarding EBS metric sample due to pending future unthrottle for " << j << " on "
                               << cpu << " @ " << t << " due to " << k << " with state " << s;
            return true;
        }
        // A throttle of any event under the key blocks the sample, not only one of j. An entry
        // past its timeout is passed over but stays in the map.
        for (const auto& [e, time] : s.event_key_to_throttle_timestamp) {
            if (t < time + throttle_timeout_ns) {
                CORLITH_LOG(trace) << "Discarding EBS metric sample as still throttled for " << j << " on " << cpu
                                   << " @ " << t << " due to " << e << " with state " << s;
                return true;
            }
            CORLITH_LOG(trace) << "Assuming EBS metric sample was unthrottled due to timeout for " << j << " on "
                               << cpu << " @ " << t << " due to " << e << " with state " << s;
        }
    }
    return false;
}

// Call chains.

std::vector<std::uint64_t> prepare_call_chain(std::vector<std::uint64_t> chain, std::uint16_t cpumode,
                                              std::uint64_t ip, const ds::perf::perf_register_values_t& registers,
                                              bool exclude_callchain_kernel) {
    // Brings a sample's call chain into a form where it is either empty or begins with a context
    // marker. The program counter found here is a second choice for when the chain has no address
    // and the sample's own address cannot be used.
    std::optional<std::uint64_t> pc;
    const auto find_register = [&registers](std::uint32_t number) -> std::optional<std::uint64_t> {
        for (const auto& [n, value] : registers.values) {
            if (n == number) {
                return value;
            }
        }
        return std::nullopt;
    };
    switch (registers.abi) {
        case perf_sample_regs_abi_t::none:
            break;
        case perf_sample_regs_abi_t::abi_32:
            // Register 15 is the program counter in 32-bit Arm numbering and 32 in arm64
            // numbering. A 32-bit task sampled on an arm64 kernel may carry it under the latter,
            // hence the second try.
            pc = find_register(15);
            if (!pc && registers.aarch64_numbering) {
                pc = find_register(32);
            }
            break;
        case perf_sample_regs_abi_t::abi_64:
            pc = find_register(32);
            break;
        default:
            CORLITH_FAIL("Unexpected perf_sample_regs_abi_t");
    }
    // The privilege level from the record header gives the marker to add if the chain lacks one.
    // Modes 0 and 6 leave it unset, and the context is then guessed from the address.
    std::optional<std::uint64_t> marker;
    switch (cpumode & PERF_RECORD_MISC_CPUMODE_MASK) {
        case PERF_RECORD_MISC_KERNEL:
            marker = static_cast<std::uint64_t>(PERF_CONTEXT_KERNEL);
            break;
        case PERF_RECORD_MISC_USER:
            marker = static_cast<std::uint64_t>(PERF_CONTEXT_USER);
            break;
        case PERF_RECORD_MISC_HYPERVISOR:
            marker = static_cast<std::uint64_t>(PERF_CONTEXT_HV);
            break;
        case PERF_RECORD_MISC_GUEST_KERNEL:
            marker = static_cast<std::uint64_t>(PERF_CONTEXT_GUEST_KERNEL);
            break;
        case PERF_RECORD_MISC_GUEST_USER:
            marker = static_cast<std::uint64_t>(PERF_CONTEXT_GUEST_USER);
            break;
        case 0:
        case 6:
            break;
        default:
            CORLITH_FAIL("Unexpected perf_record_misc_cpumode_t");
    }
    // Kernel addresses are told by the top bit. For a plain 32-bit task that is bit 31, so
    // 0xC0008000 is kernel; under arm64 numbering it is bit 63, so a 32-bit task's 0xF7000000 is
    // user. Without registers the width is unknown and both ranges count.
    const auto is_kernel = [&registers](std::uint64_t address) {
        switch (registers.abi) {
            case perf_sample_regs_abi_t::none:
                return static_cast<std::int64_t>(address) < 0 || (address >= 0x80000000u && address <= 0xFFFFFFFFu);
            case perf_sample_regs_abi_t::abi_32:
                if (!registers.aarch64_numbering) {
                    return static_cast<std::int32_t>(static_cast<std::uint32_t>(address)) < 0;
                }
                return static_cast<std::int64_t>(address) < 0;
            default:
                return static_cast<std::int64_t>(address) < 0;
        }
    };
    // Zeros have to go first: they are not markers, so a chain of markers and zeros would pass for
    // one with addresses.
    std::erase(chain, std::uint64_t{0});
    // An empty chain also counts as having no addresses, since all_of is true for an empty range.
    const bool has_addresses = !std::all_of(chain.begin(), chain.end(), is_marker);
    if (!has_addresses) {
        // With kernel call chains excluded, a kernel address is turned down here so that the
        // user-side program counter gets its turn before the address is used after all.
        const auto usable = [&](std::uint64_t address) {
            return address != 0 && !(exclude_callchain_kernel && is_kernel(address));
        };
        if (usable(ip)) {
            // The old chain held markers at most, so replacing it loses no frame; a fitting marker
            // is put in front further down.
            chain = {ip};
        } else if (pc && usable(*pc)) {
            chain = {*pc};
        } else if (ip != 0) {
            // Nothing but the sample's own address: kernel call chains were
            // left out (a kernel thread's sample under user-only call
            // chains), yet the sample happened there and counts as perf
            // counts it, with its address as the only frame.
            chain = {ip};
        }
    }
    // Reached when neither the sample's address nor the program counter gave a frame. The empty
    // result tells the caller that there is no backtrace to show.
    if (std::all_of(chain.begin(), chain.end(), is_marker)) {
        return {};
    }
    // A chain that already starts with a marker keeps it, whatever the header's mode says.
    if (!is_marker(chain.front())) {
        if (marker) {
            chain.insert(chain.begin(), *marker);
        } else {
            const bool kernel = is_kernel(chain.front());
            // The text is formatted only if debug logging is on, because this can run for every
            // sample.
            if (auto line = CORLITH_LOG(debug); line.enabled()) {
                char text[128];
                std::snprintf(text, sizeof text,
                              "Could not determine callchain context: assuming %s for address 0x%016llx",
                              kernel ? "kernel" : "user", static_cast<unsigned long long>(chain.front()));
                line << text;
            }
            chain.insert(chain.begin(), static_cast<std::uint64_t>(kernel ? PERF_CONTEXT_KERNEL : PERF_CONTEXT_USER));
        }
    }
    CORLITH_CHECK(chain.empty() || is_marker(chain.front()));
    return chain;
}

// The record parser.

struct perf_record_parser_t::record_t {
    // CPU of the block the record lies in; it stands in wherever the trailer or sample carries no
    // CPU of its own.
    std::uint32_t block_cpu = 0;
    std::span<const std::uint8_t> block;
    std::size_t block_length = 0;
    // Offset of the record's header in the block, kept so that finish_record can check the
    // record's extent.
    std::size_t start = 0;
    ds::perf::perf_record_header_t header;
    // Cursor over the words after the header. Handlers must take body fields in order before the
    // trailer, and a copy moves on independently.
    perf_record_words_t words;
    // Lets a handler finish the record before it emits events while parse_perf_record still
    // finishes every record at its end.
    bool finished = false;
};

perf_record_parser_t::perf_record_parser_t(perf_capture_settings_t settings, perf_time_mapper_t map_time,
                                           perf_event_sink_t sink)
    : settings_(std::move(settings)), map_time_(std::move(map_time)), sink_(std::move(sink)) {
    CORLITH_CHECK(settings_.attributes != nullptr);
    // SPE events are recognised later by attribute address, so these pointers and the ones
    // find_attribute returns must come from the same unchanged table.
    for (const std::int32_t key : settings_.spe_keys) {
        if (const attribute_t* attribute = settings_.attributes->find_attributes(key)) {
            spe_attributes_.insert(attribute);
        }
    }
    std::optional<std::int32_t> first_timer;
    // The timer with the lowest key wins, whatever order the table is walked in. Its config then
    // decides which samples count as periodic.
    for (const auto& [key, attribute] : settings_.attributes->attributes()) {
        if (is_timer(attribute) && (!first_timer || key < *first_timer)) {
            first_timer = key;
            periodic_timer_config_ = attribute.config;
        }
    }
}

// The config is compared and not the key, so a second timer event with the same config is periodic
// as well, while a task-clock next to a chosen cpu-clock is not.
bool perf_record_parser_t::is_periodic_source(const attribute_t& attribute) const {
    return is_timer(attribute) && periodic_timer_config_ == attribute.config;
}

// Samples whose id matches no event are gathered under key -1, which unshown_samples_text names as
// an unknown event.
void perf_record_parser_t::count_unshown(std::uint64_t sample_id) {
    ++unshown_[find_key(sample_id).value_or(-1)];
}

// Sums up the samples that count_unshown noted. Three page-fault samples under key 5 give "3
// samples are in no report: 3 of page-faults (key 5)." and the closing explanation; with nothing
// noted the text is empty.
std::string perf_record_parser_t::unshown_samples_text() const {
    if (unshown_.empty()) {
        return {};
    }
    std::uint64_t total = 0;
    std::string events;
    for (const auto& [key, count] : unshown_) {
        total += count;
        const attribute_t* attribute = key < 0 ? nullptr : settings_.attributes->find_attributes(key);
        std::string name;
        // A tracepoint's config is just a number to a reader, so the name callback is asked first;
        // an empty answer falls back to event_name.
        if (attribute != nullptr && attribute->type == PERF_TYPE_TRACEPOINT && settings_.tracepoint_name) {
            name = settings_.tracepoint_name(key, attribute->config);
        }
        if (name.empty()) {
            name = attribute != nullptr ? event_name(*attribute) : std::string("an unknown event");
        }
        events += (events.empty() ? "" : ", ") + std::to_string(count) + " of " + name;
        if (attribute != nullptr) {
            events += " (key " + std::to_string(key) + ")";
        }
    }
    return std::to_string(total) + " samples are in no report: " + events +
           ". Only the first timer event gives periodic samples, and other events show only as counters of the "
           "capture.";
}

// False for every event when no SPE recorder is set, which is what allows the SPE handlers to use
// settings_.spe without a check.
bool perf_record_parser_t::is_spe(const attribute_t* attribute) const {
    return settings_.spe != nullptr && attribute != nullptr && spe_attributes_.count(attribute) != 0;
}

// Dereferences the recorder directly, so call it only after is_spe has returned true.
void perf_record_parser_t::record_spe_task_switch(std::int64_t time, std::uint32_t cpu, const task_id_t& task) {
    settings_.spe->record_spe_task_switch(time, cpu, task);
}

// Although const, this and find_key write their cache members, so two threads must not use one
// parser at the same time.
const attribute_t* perf_record_parser_t::find_attribute(std::uint64_t id) const {
    // Records of one block mostly share their event: the last answer is
    // kept (the attribute table does not change during pass two).
    if (last_attribute_valid_ && last_attribute_id_ == id) {
        return last_attribute_;
    }
    const auto key = settings_.attributes->find_by_key_in_id_map(id);
    last_attribute_ = key ? settings_.attributes->find_attributes(*key) : nullptr;
    last_attribute_id_ = id;
    // An unknown id is cached as a null answer, so this flag and not the pointer tells whether the
    // cache holds anything.
    last_attribute_valid_ = true;
    return last_attribute_;
}

std::optional<std::int32_t> perf_record_parser_t::find_key(std::uint64_t id) const {
    // As in find_attribute: most records of a block share their event.
    if (last_key_valid_ && last_key_id_ == id) {
        return last_key_;
    }
    last_key_ = settings_.attributes->find_by_key_in_id_map(id);
    last_key_id_ = id;
    // A failed lookup is remembered too, as an empty key.
    last_key_valid_ = true;
    return last_key_;
}

// Without the callback, or for an event that is not a tracepoint, the answer is false and the
// event is counted like any other.
bool perf_record_parser_t::is_tracepoint_consumed_elsewhere(std::int32_t key) const {
    if (!settings_.tracepoint_consumed_elsewhere) {
        return false;
    }
    const attribute_t* attribute = settings_.attributes->find_attributes(key);
    return attribute != nullptr && attribute->type == PERF_TYPE_TRACEPOINT &&
           settings_.tracepoint_consumed_elsewhere(key, attribute->config);
}

// Gives the clock value of a record whose time, if it has one, is in the trailer or sample. A
// record without the time bit takes the last value seen on its CPU, so the result depends on the
// records before it and calls must follow record order.
timestamp_tuple_t perf_record_parser_t::clock_time_for_record(std::uint32_t cpu, std::uint64_t time,
                                                              const attribute_t* attribute) {
    if (has(attribute, PERF_SAMPLE_TIME)) {
        // A zero time yields an empty tuple and leaves the CPU's remembered clock untouched.
        if (time == 0) {
            return {};
        }
        // The same number means different moments on different clocks, so the tuple carries its
        // source: an event opened with a chosen clock is read as monotonic, others as perf's own
        // clock.
        const auto source =
            has_flag(*attribute, flag::use_clockid) ? clock_source_t::monotonic : clock_source_t::perf;
        const timestamp_tuple_t pair{source, time};
        clocks_[cpu] = pair;
        return pair;
    }
    const auto it = clocks_.find(cpu);
    return it == clocks_.end() ? timestamp_tuple_t{} : it->second;
}

// Variant for records that carry a time in their body, such as fork, exit and throttle. The
// attribute need not have the time bit here; it serves to tell which clock the number belongs to.
timestamp_tuple_t perf_record_parser_t::clock_time_for_record_time(std::uint32_t cpu, std::uint64_t time,
                                                                   const attribute_t* attribute) {
    if (attribute != nullptr) {
        if (time == 0) {
            return {};
        }
        const auto source =
            has_flag(*attribute, flag::use_clockid) ? clock_source_t::monotonic : clock_source_t::perf;
        const timestamp_tuple_t pair{source, time};
        clocks_[cpu] = pair;
        return pair;
    }
    // Without an attribute the clock of the number is unknown, so a nonzero time is replaced by
    // the CPU's last known clock value, and a zero time stays empty.
    if (time != 0) {
        const auto it = clocks_.find(cpu);
        return it == clocks_.end() ? timestamp_tuple_t{} : it->second;
    }
    return {};
}

void perf_record_parser_t::parse_block(std::uint32_t cpu, std::span<const std::uint8_t> block) {
    std::size_t offset = 0;
    // Each call returns the offset behind one record. The loop ends because finish_record insists
    // that a record is longer than nothing and stays within the block.
    while (offset < block.size()) {
        offset = parse_perf_record(cpu, block, offset, block.size());
    }
}

void perf_record_parser_t::finish_record(record_t& record) {
    // skip_perf_record: whatever the record holds beyond the fields used,
    // then the two block checks.
    if (record.finished) {
        return;
    }
    record.finished = true;
    // Moving past unread words puts the offset on the next record's header, even if a newer kernel
    // appended fields that are not read here.
    record.words.skip_remaining();
    const std::size_t end_offset = record.words.offset();
    const std::size_t start_offset = record.start;
    CORLITH_CHECK(end_offset > start_offset);
    const std::uint64_t record_offset_in_block = start_offset;
    const std::uint64_t record_size_in_bytes = end_offset - start_offset;
    const std::uint64_t block_length = record.block_length;
    CORLITH_CHECK((record_offset_in_block + record_size_in_bytes) <= block_length);
}

// Decodes one record and returns the offset of the next. Each case reads its body words in order,
// then the trailer, then finishes the record and emits, so a record that overruns its block fails
// before most handlers send anything.
std::size_t perf_record_parser_t::parse_perf_record(std::uint32_t cpu, std::span<const std::uint8_t> block,
                                                    std::size_t offset, std::size_t block_length) {
    const std::size_t start = offset;
    const std::uint64_t header_word = ds::perf::read_packed_int_or_throw_a("perf_data.record.value", block, offset);
    const ds::perf::perf_record_header_t header = ds::perf::decode_perf_record_header(header_word);
    const std::uint64_t word_count = header.word_count();
    // The header counts as one of the announced words: a count of 5 leaves 4 for the body. The
    // guard keeps a count of 0 from wrapping round to a huge number.
    record_t record{cpu, block, block_length, start, header,
                    perf_record_words_t(block, offset, word_count > 0 ? word_count - 1 : 0)};
    perf_record_words_t& words = record.words;
    const std::uint64_t common = settings_.attributes->common_id_bits();
    const ds::perf::attribute_lookup_t lookup = [this](std::uint64_t id) { return find_attribute(id); };
    // The trailer's CPU is preferred, since the event may have been recorded there; without the
    // CPU bit the field holds nothing usable.
    const auto trailer_cpu = [cpu](const decoded_sample_id_t& trailer) {
        return has(trailer.attribute, PERF_SAMPLE_CPU) ? trailer.cpu : cpu;
    };
    // Working out the time also stores it as the CPU's latest clock, so it is done even for
    // records that end up emitting nothing.
    const auto trailer_time = [&](const decoded_sample_id_t& trailer) {
        return map_time_(clock_time_for_record(trailer_cpu(trailer), trailer.time, trailer.attribute));
    };

    // Every word takes at least one byte: a record announcing more words than
    // the block has bytes left is cut off, whatever its fields would ask for.
    if (words.words_left() > words.bytes_left()) {
        throw codec_exception_t(codec_error_code_t::input_too_short, "perf-record-parser");
    }
    // A record of a header alone has no fields to read, so it is passed over before any case can
    // ask for a word.
    if (!words.has_word()) {
        finish_record(record);
        return words.offset();
    }
    switch (header.type) {
        case PERF_RECORD_MMAP:
        case PERF_RECORD_MMAP2: {
            // The pid lies in the low half and the tid in the high half: 0x0000000C0000000A is pid
            // 10, tid 12.
            const std::uint64_t pid_tid = words.read_word();
            const std::uint64_t address = words.read_word();
            const std::uint64_t length = words.read_word();
            const std::uint64_t pgoff = words.read_word();
            mmap_build_id_t build_id;
            if (header.type == PERF_RECORD_MMAP2) {
                // Both branches consume three words, so the protection and flags word comes next
                // either way.
                if ((header.misc & misc_bit_14) != 0) {
                    const std::uint64_t first = words.read_word();
                    // The first byte is the build id's length, capped at the 20 bytes that can be
                    // stored. Bytes 1 to 3 are skipped, and the id begins in the upper half of the
                    // word.
                    build_id.size = static_cast<std::uint8_t>(std::min<std::uint64_t>(first & 0xFF, 20));
                    for (unsigned i = 0; i < 4; ++i) {
                        build_id.bytes[i] = static_cast<std::uint8_t>(first >> (32 + 8 * i));
                    }
                    for (unsigned w = 0; w < 2; ++w) {
                        const std::uint64_t word = words.read_word();
                        for (unsigned i = 0; i < 8; ++i) {
                            // The remaining 16 bytes come from two words, low byte first; the last
                            // one, w = 1 and i = 7, lands at index 19.
                            build_id.bytes[4 + 8 * w + i] = static_cast<std::uint8_t>(word >> (8 * i));
                        }
                    }
                } else {
                    (void)words.read_word();
                    (void)words.read_word();
                    (void)words.read_word();
                }
                (void)words.read_word();
            }
            std::string path = ds::perf::read_packed_string(words);
            const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, words);
            const std::int64_t time = trailer_time(trailer);
            finish_record(record);
            // Data mappings hold no code and give no event, yet they are decoded in full so that
            // the clock and the offset advance.
            if ((header.misc & misc_bit_13) == 0) {
                emit(time, thread_mmap_event_t<task_id_t>{perf_task(static_cast<std::uint32_t>(pid_tid),
                                                                    static_cast<std::uint32_t>(pid_tid >> 32)),
                                                          pgoff, address, length, std::move(path), build_id});
            }
            break;
        }
        case PERF_RECORD_LOST:
            (void)words.read_word();
            (void)words.read_word();
            // The two words dropped above are the event id and the number of lost records; the
            // lost-samples record has one word there. Both lead to a warning, but only this one
            // also sets a bookmark on the timeline.
            handle_loss(record, "Incomplete Capture", true);
            break;
        case PERF_RECORD_LOST_SAMPLES:
            (void)words.read_word();
            handle_loss(record, "Incomplete Capture (PERF_RECORD_LOST_SAMPLES)", false);
            break;
        case PERF_RECORD_COMM: {
            const std::uint64_t pid_tid = words.read_word();
            std::string name = ds::perf::read_packed_string(words);
            const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, words);
            const std::int64_t time = trailer_time(trailer);
            finish_record(record);
            emit(time, thread_rename_event_t<task_id_t>{perf_task(static_cast<std::uint32_t>(pid_tid),
                                                                  static_cast<std::uint32_t>(pid_tid >> 32)),
                                                        std::move(name), (header.misc & misc_bit_13) != 0});
            break;
        }
        case PERF_RECORD_EXIT:
        case PERF_RECORD_FORK: {
            // Own ids are in the low halves and the parent's in the high halves. A fork by pid 10,
            // tid 12 creating pid 20, tid 20 has 10 over 20 in the first word and 12 over 20 in
            // the second, giving parent {10, 12} and task {20, 20}.
            const std::uint64_t pid_ppid = words.read_word();
            const std::uint64_t tid_ptid = words.read_word();
            const std::uint64_t raw_time = words.read_word();
            const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, words);
            // The time in the body is used, not the trailer's, so it is known even if the event
            // does not sample time.
            const std::int64_t time =
                map_time_(clock_time_for_record_time(trailer_cpu(trailer), raw_time, trailer.attribute));
            finish_record(record);
            const task_id_t task =
                perf_task(static_cast<std::uint32_t>(pid_ppid), static_cast<std::uint32_t>(tid_ptid));
            if (header.type == PERF_RECORD_EXIT) {
                emit(time, thread_exit_event_t<task_id_t>{task});
            } else {
                const task_id_t parent = perf_task(static_cast<std::uint32_t>(pid_ppid >> 32),
                                                   static_cast<std::uint32_t>(tid_ptid >> 32));
                emit(time, thread_fork_event_t<task_id_t>{parent, task});
            }
            break;
        }
        case PERF_RECORD_THROTTLE:
        case PERF_RECORD_UNTHROTTLE:
            handle_throttle_record(header.type == PERF_RECORD_UNTHROTTLE, record);
            break;
        case PERF_RECORD_READ: {
            // How the body is laid out depends on the attribute, which is found through the
            // trailer. The trailer is therefore read on a copy, and the original cursor stays at
            // the start of the body.
            perf_record_words_t copy = words;
            const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, copy);
            if (trailer.attribute == nullptr) {
                CORLITH_LOG(debug) << "Found PERF_RECORD_READ event without matching attribute. Ignoring";
                break;
            }
            (void)words.read_word();
            (void)ds::perf::read_read_format_values("perf_record_read", trailer.attribute->read_format, trailer.id,
                                                    true, words);
            break;
        }
        case PERF_RECORD_SAMPLE: {
            decoded_sample_t sample = ds::perf::decode_perf_sample(common, lookup, words);
            // The bounds are checked before the sample is converted, so no event of a record that
            // overruns its block reaches the sink.
            finish_record(record);
            convert_perf_sample(record, sample);
            break;
        }
        case PERF_RECORD_AUX:
            handle_aux(record);
            break;
        case PERF_RECORD_ITRACE_START:
            handle_itrace_start(record);
            break;
        case PERF_RECORD_SWITCH:
            handle_switch(record, false);
            break;
        case PERF_RECORD_SWITCH_CPU_WIDE:
            handle_switch(record, true);
            break;
        case collector_record_type:
            (void)ds::perf::read_raw_bytes(words);
            break;
        // Unknown types are not an error: finish_record steps over their words.
        default:
            break;
    }
    // Does nothing if the handler has already finished the record.
    finish_record(record);
    return words.offset();
}

// Reports lost data as a warning and, for some records, a bookmark, and notes the time of loss so
// that counters are not charged across the gap.
void perf_record_parser_t::handle_loss(record_t& record, const char* title, bool bookmark) {
    // A record may end without a trailer. The CPU then falls back to the block's, and the time to
    // the last clock seen on that CPU.
    const decoded_sample_id_t trailer =
        record.words.has_word()
            ? ds::perf::extract_sample_id(settings_.attributes->common_id_bits(),
                                          [this](std::uint64_t id) { return find_attribute(id); }, record.words)
            : decoded_sample_id_t{};
    const std::uint32_t cpu = has(trailer.attribute, PERF_SAMPLE_CPU) ? trailer.cpu : record.block_cpu;
    const std::int64_t time = map_time_(clock_time_for_record(cpu, trailer.time, trailer.attribute));
    finish_record(record);
    // A negative time lies before the timeline's start, so neither the warning nor the loss is
    // recorded.
    if (time < 0) {
        return;
    }
    // convert_perf_sample compares this with each group's previous sample and reports zeros for
    // the first sample after the loss.
    state_.data_loss_time[cpu] = time;
    std::optional<task_id_t> task;
    if (has(trailer.attribute, PERF_SAMPLE_TID)) {
        task = perf_task(trailer.pid, trailer.tid);
    }
    emit(time, warning_event_t<std::optional<task_id_t>>{task, title, loss_description, corruption_category,
                                                         high_severity});
    if (bookmark) {
        emit(time, annotation_bookmark_event_t<task_id_t>{task, loss_colour, loss_description});
    }
}

// Shared ending of the switch, AUX and itrace handlers. The body words must have been read before
// the call, because the trailer follows them.
perf_record_parser_t::trailer_time_t perf_record_parser_t::finish_with_trailer(record_t& record) {
    trailer_time_t result;
    result.trailer = ds::perf::extract_sample_id(
        settings_.attributes->common_id_bits(), [this](std::uint64_t id) { return find_attribute(id); },
        record.words);
    result.cpu = has(result.trailer.attribute, PERF_SAMPLE_CPU) ? result.trailer.cpu : record.block_cpu;
    result.time = map_time_(clock_time_for_record(result.cpu, result.trailer.time, result.trailer.attribute));
    finish_record(record);
    return result;
}

void perf_record_parser_t::handle_switch(record_t& record, bool cpu_wide) {
    std::optional<task_id_t> next_prev;
    if (cpu_wide) {
        // On a CPU-wide record the body names the other side of the switch: the next task when
        // switching out, the previous one when switching in.
        const std::uint64_t pid_tid = record.words.read_word();
        next_prev = perf_task(static_cast<std::uint32_t>(pid_tid), static_cast<std::uint32_t>(pid_tid >> 32));
    }
    // The names are bound by position, so they depend on the field order of trailer_time_t.
    const auto [trailer, cpu, time] = finish_with_trailer(record);
    const bool has_tid = has(trailer.attribute, PERF_SAMPLE_TID);
    // A plain switch record has no task in its body, so without a tid in the trailer there is
    // nothing to report.
    if (!cpu_wide && !has_tid) {
        return;
    }
    // Switches of SPE events feed the SPE recorder and must not show up as thread switches too.
    if (is_spe(trailer.attribute)) {
        handle_spe_switch(record, cpu_wide, trailer, cpu, time, next_prev);
        return;
    }
    const bool out = (record.header.misc & misc_bit_13) != 0;
    const auto reason = (record.header.misc & misc_bit_14) != 0 ? context_switch_reason_t::contention
                                                                 : context_switch_reason_t::scheduled;
    // Tells convert_perf_sample that this CPU's running task is already known, so it need not
    // announce one for the first sample.
    state_.cpus_with_context_switches.insert(cpu);
    task_id_t incoming = no_task();
    if (!cpu_wide) {
        // A switch-out leaves the incoming task as idle; the matching switch-in names the thread.
        if (!out) {
            incoming = perf_task(trailer.pid, trailer.tid);
        }
    } else if (out) {
        // The task announced here is used if the following switch-in has no tid. After a
        // switch-out with next tid 12, such a switch-in is reported as tid 12; until then the CPU
        // shows as idle.
        next_task_[cpu] = *next_prev;
    } else if (has_tid) {
        incoming = perf_task(trailer.pid, trailer.tid);
        const auto it = next_task_.find(cpu);
        // A mismatch suggests that a record between the two was lost. It is logged, and the
        // trailer's task is kept because it describes the current record.
        if (it != next_task_.end() && it->second.tid != incoming.tid) {
            CORLITH_LOG(warn)
                << "Possible state tracking issue or data loss event. Previous outgoing tid does not match incoming tid";
        }
    } else if (const auto it = next_task_.find(cpu); it != next_task_.end()) {
        incoming = it->second;
    }
    emit(time, thread_context_switch_event_t<task_id_t>{incoming, cpu, reason});
}

// Follows the rules of handle_switch, but sends the result to the SPE recorder and keeps its own
// table of announced tasks, so the two event streams cannot mix up their pairs.
void perf_record_parser_t::handle_spe_switch(record_t& record, bool cpu_wide, const decoded_sample_id_t& trailer,
                                             std::uint32_t cpu, std::int64_t time,
                                             const std::optional<task_id_t>& next_prev) {
    const bool out = (record.header.misc & misc_bit_13) != 0;
    const bool has_tid = has(trailer.attribute, PERF_SAMPLE_TID);
    if (!cpu_wide) {
        // The trailer's task can be used without a test: handle_switch has already returned for
        // plain records that lack a tid.
        record_spe_task_switch(time, cpu, out ? no_task() : perf_task(trailer.pid, trailer.tid));
        return;
    }
    if (out) {
        spe_next_task_[cpu] = *next_prev;
        record_spe_task_switch(time, cpu, no_task());
        return;
    }
    const auto stored = spe_next_task_.find(cpu);
    if (has_tid) {
        const task_id_t incoming = perf_task(trailer.pid, trailer.tid);
        if (stored != spe_next_task_.end() && stored->second.tid != incoming.tid) {
            CORLITH_LOG(warn)
                << "Possible state tracking issue or data loss event. Previous outgoing tid does not match incoming tid";
        }
        record_spe_task_switch(time, cpu, incoming);
    } else {
        record_spe_task_switch(time, cpu, stored != spe_next_task_.end() ? stored->second : no_task());
    }
}

void perf_record_parser_t::handle_aux(record_t& record) {
    perf_record_words_t& words = record.words;
    (void)words.read_word();  // aux_offset
    (void)words.read_word();  // aux_size
    (void)words.read_word();  // flags
    const auto [trailer, cpu, time] = finish_with_trailer(record);
    if (!is_spe(trailer.attribute)) {
        return;
    }
    // The attribute pointer identifies an event as SPE, but binding the device takes the event's
    // key, so the id is looked up again.
    const auto key = find_key(trailer.id);
    if (!key) {
        CORLITH_FAIL("invalid SPE aux event id");
    }
    if (settings_.bind_spe_device) {
        settings_.bind_spe_device(cpu, *key);
    }
    // Names the thread running when the trace data was written, which helps where no switch record
    // came before it.
    if (has(trailer.attribute, PERF_SAMPLE_TID)) {
        record_spe_task_switch(time, cpu, perf_task(trailer.pid, trailer.tid));
    }
}

// The body names the thread on the CPU as tracing starts, so SPE data before the first switch
// record can be given a task.
void perf_record_parser_t::handle_itrace_start(record_t& record) {
    const std::uint64_t pid_tid = record.words.read_word();
    const auto [trailer, cpu, time] = finish_with_trailer(record);
    if (is_spe(trailer.attribute)) {
        record_spe_task_switch(time, cpu,
                               perf_task(static_cast<std::uint32_t>(pid_tid), static_cast<std::uint32_t>(pid_tid >> 32)));
    }
}

// Handles throttle and unthrottle records. Metric events sampled one by one go to throttle_metric;
// for grouped reads and other events only the unthrottle is noted, to be picked up by the next
// sample of the same stream.
void perf_record_parser_t::handle_throttle_record(bool unthrottle, record_t& record) {
    perf_record_words_t& words = record.words;
    const std::uint64_t raw_time = words.read_word();
    std::uint64_t id = words.read_word();
    std::uint64_t stream_id = words.read_word();
    const attribute_t* attribute = nullptr;
    std::uint32_t cpu = record.block_cpu;
    std::optional<task_id_t> task;
    // The trailer's ids replace those of the body. Without a trailer the attribute is found
    // through the body's id, and no task is known.
    if (words.has_word()) {
        const decoded_sample_id_t trailer = ds::perf::extract_sample_id(
            settings_.attributes->common_id_bits(), [this](std::uint64_t i) { return find_attribute(i); }, words);
        attribute = trailer.attribute;
        id = trailer.id;
        stream_id = trailer.stream_id;
        if (has(attribute, PERF_SAMPLE_CPU)) {
            cpu = trailer.cpu;
        }
        if (has(attribute, PERF_SAMPLE_TID)) {
            task = perf_task(trailer.pid, trailer.tid);
        }
    } else {
        attribute = find_attribute(id);
    }
    finish_record(record);
    if (attribute == nullptr) {
        // Nothing to attribute the throttling to.
        return;
    }
    const std::int64_t time = map_time_(clock_time_for_record_time(cpu, raw_time, attribute));
    // convert_perf_sample picks keys for read values per thread under the same inherit flag. The
    // two must agree, or the stream key noted here would not be found there.
    const bool per_thread = has_flag(*attribute, flag::inherit) && has(attribute, PERF_SAMPLE_READ);
    const std::uint64_t stream_key = state_.event_key_for_id(stream_id, task, per_thread);
    const auto key = find_key(id);
    const auto metric = key ? settings_.metric_records.find(*key) : settings_.metric_records.end();
    const bool grouped = has(attribute, PERF_SAMPLE_READ) && (attribute->read_format & PERF_FORMAT_GROUP) != 0;
    // Past this test the key is known to hold a value, since an empty key gives the end iterator
    // and returns here.
    if (grouped || metric == settings_.metric_records.end()) {
        if (unthrottle) {
            state_.unthrottle_group(stream_key, time);
        }
        return;
    }
    state_.throttle_metric(unthrottle, cpu, time, *key, metric->second);
}

// Converts one sample in stages: task switches it implies, the tracepoint callback, counter
// values, the kind of sample, and last the backtrace. Switches and counters are emitted along the
// way, so a sample that gets no backtrace may still have contributed them.
void perf_record_parser_t::convert_perf_sample(record_t& record, decoded_sample_t& sample) {
    const attribute_t* attribute = sample.attribute;
    CORLITH_CHECK(attribute != nullptr);
    const std::uint32_t cpu = has(attribute, PERF_SAMPLE_CPU) ? sample.cpu : record.block_cpu;
    const std::int64_t time = map_time_(clock_time_for_record(cpu, sample.time, attribute));
    std::optional<task_id_t> task;
    if (has(attribute, PERF_SAMPLE_TID)) {
        task = perf_task(sample.pid, sample.tid);
    }
    // With a fixed period of 1 every context switch gives a sample, so each sample can be read as
    // a switch.
    const bool is_switch_event = attribute->type == software_type && attribute->config == PERF_COUNT_SW_CONTEXT_SWITCHES &&
                                 attribute->sample_period == 1 && !has_flag(*attribute, flag::freq);

    // Context switches synthesised from samples.
    bool cpu_known = true;
    if (task) {
        // The first sample with a task on a CPU that has no switch yet announces that task, so the
        // timeline has something running there.
        cpu_known = !state_.cpus_with_context_switches.insert(cpu).second;
        if (!cpu_known) {
            emit(time, thread_context_switch_event_t<task_id_t>{*task, cpu, context_switch_reason_t::scheduled});
        }
    }
    // Unless suppressed, samples stand in for switch records: a switch event leaves the CPU idle,
    // any other sample confirms its task. The cpu_known test keeps the first sample from
    // announcing the same task twice.
    if (!settings_.suppress_sample_switches) {
        if (is_switch_event) {
            emit(time, thread_context_switch_event_t<task_id_t>{no_task(), cpu, context_switch_reason_t::scheduled});
        } else if (task && cpu_known) {
            emit(time, thread_context_switch_event_t<task_id_t>{*task, cpu, context_switch_reason_t::scheduled});
        }
    }

    // Tracepoint samples: the raw record's meaning comes from its format.
    perf_tracepoint_answer_t tracepoint;
    if (attribute->type == PERF_TYPE_TRACEPOINT && settings_.tracepoint_sample) {
        tracepoint = settings_.tracepoint_sample(time, cpu, task, attribute->config, sample.raw);
    }

    // Own value first.
    // The sample is this call's own: its values and registers move on.
    std::vector<ds::perf::read_format_value_t> values = std::move(sample.read.values);
    // A group read lists its values in group order, and the sample may belong to any member.
    // Swapping its value to the front lets the code below take the first value as the sampled
    // event's own.
    if (const auto own = std::find_if(values.begin(), values.end(),
                                      [&sample](const auto& v) { return v.id == sample.id; });
        own != values.end() && own != values.begin()) {
        std::iter_swap(values.begin(), own);
    }

    std::vector<sample_counter_value_t> counter_values;
    bool is_metric = false;
    const auto counter = [&](std::int32_t key, counter_key_kind_t kind, std::int64_t value) {
        counter_event_t<task_id_t> event;
        event.core = cpu;
        event.task = task;
        event.key = counter_key_t{static_cast<std::uint32_t>(key), kind};
        event.value = value;
        emit(time, std::move(event));
    };

    if (!has(attribute, PERF_SAMPLE_READ) && tracepoint.consumed_elsewhere && !tracepoint.count_key) {
        // The processor turned the record into its own samples.
    } else if (!has(attribute, PERF_SAMPLE_READ)) {
        // Without read values a sample stands for its period: an event set to 100000 adds 100000
        // per sample. In frequency mode the period varies, so it must then be in the sample
        // itself, which the check enforces.
        std::uint64_t period = 0;
        if (has(attribute, PERF_SAMPLE_PERIOD)) {
            period = sample.period;
        } else {
            CORLITH_CHECK(!(attribute->flag_bits & flag::bit(flag::freq)));
            period = attribute->sample_period;
        }
        const auto key = find_key(sample.id);
        CORLITH_CHECK(tracepoint.count_key || key.has_value());
        if (tracepoint.count_key) {
            // A series counting every record of the tracepoint.
            if (period != 0) {
                counter(static_cast<std::int32_t>(*tracepoint.count_key), counter_key_kind_t::static_series,
                        static_cast<std::int64_t>(period));
                counter_values.push_back({*tracepoint.count_key, period});
            }
        } else if (const auto metric = settings_.metric_records.find(*key); metric != settings_.metric_records.end()) {
            // Set even if the sample turns out to be throttled: it still counts as a metric sample
            // and can give a backtrace, only without counter values.
            is_metric = true;
            if (!state_.is_throttled_ebs_sample(cpu, time, metric->second, *key)) {
                counter(*key, counter_key_kind_t::metric_series, static_cast<std::int64_t>(period));
                // The backtrace carries the configured period, while the counter above gets the
                // period of this sample.
                counter_values.push_back({static_cast<std::uint32_t>(*key), attribute->sample_period});
            }
        } else if (settings_.static_series_keys.count(*key) != 0 || settings_.metric_series_keys.count(*key) != 0) {
            const bool metric_series = settings_.metric_series_keys.count(*key) != 0;
            // Metric keys are expected to have a metric record and to have been dealt with in the
            // branch before.
            CORLITH_CHECK(!metric_series);
            if (period != 0) {
                counter(*key, counter_key_kind_t::static_series, static_cast<std::int64_t>(period));
                counter_values.push_back({static_cast<std::uint32_t>(*key), period});
            }
        }
    } else if (!values.empty()) {
        // Here the values are running totals, so what is reported is the growth since the previous
        // read of the same event.
        const bool grouped = (attribute->read_format & PERF_FORMAT_GROUP) != 0;
        CORLITH_CHECK((values.size() < 2) || grouped);
        const bool per_thread = has_flag(*attribute, flag::inherit);
        // The stream id is preferred because throttle records are filed under it; the plain id
        // serves if the stream id is zero.
        const std::uint64_t leader =
            state_.event_key_for_id(sample.stream_id != 0 ? sample.stream_id : sample.id, task, per_thread);
        const std::uint64_t first = state_.event_key_for_id(values.front().id, task, per_thread);
        bool lost_on_cpu = false;
        {
            const auto loss = state_.data_loss_time.find(cpu);
            const auto previous = state_.last_sample_time.find(leader);
            if (loss != state_.data_loss_time.end()) {
                // True for the first sample of this leader after a loss on the CPU. With a loss at
                // 500 and samples at 400, 600 and 700, the one at 600 is affected and the one at
                // 700 is not, as its predecessor is later than the loss.
                lost_on_cpu = previous == state_.last_sample_time.end() || previous->second < loss->second;
            }
            // Must follow the comparison above, which needs the previous sample's time.
            state_.last_sample_time[leader] = time;
        }
        bool after_unthrottle = false;
        // An unthrottle marks one sample, so its entry is removed on use; one that lies in the
        // future stays for a later sample.
        if (const auto it = state_.group_unthrottle().find(leader);
            it != state_.group_unthrottle().end() && it->second <= time) {
            after_unthrottle = true;
            state_.group_unthrottle().erase(it);
        }
        state_.leader_time_enabled[first] = sample.read.time_enabled;
        state_.leader_time_running[first] = sample.read.time_running;
        bool lost_grew = false;
        bool negative = false;
        bool ended = false;
        std::vector<sample_counter_value_t> plain;
        std::vector<sample_counter_value_t> metrics;
        for (const auto& value : values) {
            const auto key = find_key(value.id);
            if (!key) {
                continue;
            }
            const std::uint64_t event_key = state_.event_key_for_id(value.id, task, per_thread);
            // The first read sets the baseline and yields 0. Totals of 1000, 1500 and 1400 give 0,
            // 500 and -100: the unsigned difference wraps and the cast makes it negative.
            const auto [last, inserted] = state_.last_value.try_emplace(event_key, value.value);
            const std::int64_t delta = inserted ? 0 : static_cast<std::int64_t>(value.value - last->second);
            last->second = value.value;
            if (value.lost != 0) {
                auto& last_lost = state_.last_lost[event_key];
                // The lost count is a running total too, so only an increase matters. A first
                // nonzero value counts as one, because a new entry starts at 0.
                if (value.lost > last_lost) {
                    lost_grew = true;
                }
                last_lost = value.lost;
            }
            if (delta < 0) {
                negative = true;
            }
            if (const auto metric = settings_.metric_records.find(*key); metric != settings_.metric_records.end()) {
                // A metric read on its own is finished here: it passes the throttle test like a
                // sample without read values, a drop in the total is reported as 0, and the common
                // handling after the loop is skipped.
                if (!grouped) {
                    is_metric = true;
                    ended = true;
                    if (!state_.is_throttled_ebs_sample(cpu, time, metric->second, *key)) {
                        counter(*key, counter_key_kind_t::metric_series, delta < 0 ? 0 : delta);
                        counter_values.push_back({static_cast<std::uint32_t>(*key), attribute->sample_period});
                    }
                    break;
                }
                counter(*key, counter_key_kind_t::metric_series, delta);
                metrics.push_back({static_cast<std::uint32_t>(*key), static_cast<std::uint64_t>(delta)});
            } else if (is_tracepoint_consumed_elsewhere(*key)) {
                // The kernel tracepoint processor counts this tracepoint.
            } else if (settings_.static_series_keys.count(*key) != 0 || settings_.metric_series_keys.count(*key) != 0 ||
                       settings_.thread_series_keys.count(*key) != 0) {
                const bool metric_series = settings_.metric_series_keys.count(*key) != 0;
                const bool thread_series = settings_.thread_series_keys.count(*key) != 0;
                CORLITH_CHECK(!metric_series);
                CORLITH_CHECK(!thread_series);
                plain.push_back({static_cast<std::uint32_t>(*key), static_cast<std::uint64_t>(delta)});
            }
        }
        if (!ended) {
            // One group may hold plain series or metrics but not both, because what is collected
            // below is taken from one of the two lists.
            CORLITH_CHECK(plain.empty() || metrics.empty());
            std::vector<sample_counter_value_t> collected = plain.empty() ? metrics : plain;
            if (plain.empty() && !metrics.empty()) {
                is_metric = true;
            }
            // The growth cannot be relied on across a loss, a throttled stretch or a falling
            // total, so the whole group reports zeros. The stored totals have already moved on, so
            // the next sample measures from this one.
            if (after_unthrottle || lost_grew || negative || lost_on_cpu) {
                if (lost_grew || lost_on_cpu || negative) {
                    CORLITH_LOG(trace) << ((lost_grew || lost_on_cpu) ? "Discarding sample due to data lost { T="
                                                                      : "Discarding sample due to negative value { T=")
                                       << time << ", CPU=" << cpu << ", TASK=" << task_text_t{task}
                                       << ", IS_METRIC=" << (is_metric ? "true" : "false") << " }";
                }
                for (const auto& value : collected) {
                    counter(static_cast<std::int32_t>(value.key), counter_key_kind_t::static_series, 0);
                }
            } else {
                for (const auto& value : collected) {
                    counter(static_cast<std::int32_t>(value.key), counter_key_kind_t::static_series,
                            static_cast<std::int64_t>(value.value));
                }
                // Stays empty for discarded samples, which then cannot become counter-overflow
                // samples below.
                counter_values = std::move(collected);
            }
        }
    }

    // Sample kind: a tracepoint that switched the CPU's task (sched_switch)
    // is an off-CPU sample whatever it counts.
    CORLITH_CHECK(!(is_metric && tracepoint.switch_reason));
    // The first match wins. A cpu-clock timer that also feeds a counter series is therefore
    // periodic and not a counter overflow, and a metric sample remains one whatever event type it
    // has.
    std::optional<sample_kind_t> kind;
    if (tracepoint.switch_reason) {
        kind = sample_kind_t::off_cpu;
    } else if (is_metric) {
        kind = sample_kind_t::other;
    } else if (is_periodic_source(*attribute)) {
        kind = sample_kind_t::periodic;
    } else if (attribute->type == software_type && attribute->config == PERF_COUNT_SW_CONTEXT_SWITCHES) {
        kind = sample_kind_t::off_cpu;
    } else if (!counter_values.empty()) {
        // Presence is what counts here, not size: a series that grew by 0 still makes the sample a
        // counter overflow.
        kind = sample_kind_t::counter_overflow;
    }
    if (!kind) {
        // Samples of a counter series that were discarded (lost data,
        // negative values, throttling) and tracepoint samples that the
        // tracepoint processor turns into its own events are accounted for;
        // any other sample, a tracepoint's included, shows nowhere.
        const auto key = find_key(sample.id);
        const bool tracepoint_taken =
            attribute->type == PERF_TYPE_TRACEPOINT &&
            (tracepoint.consumed_elsewhere || tracepoint.count_key || (key && is_tracepoint_consumed_elsewhere(*key)));
        // Samples already reflected elsewhere are left out of the count, so the final message
        // names just those that show nowhere.
        if (!tracepoint_taken &&
            !(key && (settings_.static_series_keys.count(*key) != 0 || settings_.metric_records.count(*key) != 0))) {
            count_unshown(sample.id);
        }
        return;
    }
    // A backtrace needs a thread to belong to, and off-CPU samples are shown only on request.
    // Either way the sample is counted as unshown, though its counters and switches have already
    // been sent.
    if (!task || (*kind == sample_kind_t::off_cpu && !settings_.off_cpu_samples)) {
        count_unshown(sample.id);
        return;
    }
    // Has to come before the registers are moved into the event, because the program counter may
    // be taken from them.
    std::vector<std::uint64_t> chain =
        prepare_call_chain(std::move(sample.callchain), record.header.misc, sample.ip, sample.user_registers,
                           has_flag(*attribute, flag::exclude_callchain_kernel));
    if (chain.empty()) {
        count_unshown(sample.id);
        return;
    }
    thread_backtrace_event_t<task_id_t, std::uint64_t, perf_register_values_t> event;
    event.kind = *kind;
    // Zero stands for no switch reason.
    event.switch_reason = tracepoint.switch_reason ? static_cast<std::uint32_t>(*tracepoint.switch_reason) : 0;
    event.core = cpu;
    event.task = *task;
    event.call_chain = std::move(chain);
    event.registers.abi = static_cast<std::uint32_t>(sample.user_registers.abi);
    event.registers.values = std::move(sample.user_registers.values);
    event.registers.aarch64_numbering = sample.user_registers.aarch64_numbering;
    // For plain series these are the growth or period of this sample; for metrics read one by one,
    // the configured period.
    event.counter_values = std::move(counter_values);
    emit(time, std::move(event));
}

}  // namespace corlith::jubrelformat::pass_two
