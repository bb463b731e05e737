/*
 * Feeds one input to the jitdump parser and the default collector, flushes what is pending, then
 * walks the per-process generations to test the rules the finished map must keep. Refusals of the
 * input are read back from the warnings that a recording log sink gathers during the run. A broken
 * rule throws std::logic_error, which nothing here catches, so it reaches the caller instead of
 * turning into an outcome.
 */
#include "fuzz/jitdump_input.h"

#include <stdexcept>
#include <string>

#include "core/logging/recording_log_sink.h"
#include "jitdump/jitted_code_map.h"

namespace corlith::fuzz {
namespace {

void require(bool condition, const std::string& what) {
    if (!condition) throw std::logic_error(what);
}

// An empty view passes whatever its pointer is, since it may be null or unrelated to the input.
bool inside(std::span<const std::uint8_t> view, std::span<const std::uint8_t> data) {
    return view.empty() || (view.data() >= data.data() && view.data() + view.size() <= data.data() + data.size());
}

bool inside(std::string_view view, std::span<const std::uint8_t> data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(view.data());
    return view.empty() || (bytes >= data.data() && bytes + view.size() <= data.data() + data.size());
}

void check_debug_info(const std::optional<jitdump::jit_code_debug_info_t>& info, std::span<const std::uint8_t> data) {
    if (!info) return;
    for (const auto& entry : info->entries) require(inside(entry.name, data), "debug entry name outside the input");
}

void check_map(const jitdump::default_jitdump_event_collector_t& collector, std::span<const std::uint8_t> data) {
    require(collector.pending_events.empty() && collector.pending_debug_info.empty() &&
                collector.pending_extra_debug_info.empty(),
            "events left pending after the final flush");
    for (const auto& [pid, process] : collector.processes) {
        require(!process.generations.empty(), "process without generations");
        std::uint64_t previous_generation = 0;
        for (const auto& generation : process.generations) {
            // Equal timestamps pass; a step back in time fails.
            require(generation.timestamp >= previous_generation, "generations out of time order");
            previous_generation = generation.timestamp;
            const jitdump::jitted_code_entry_t* previous = nullptr;
            for (const auto& entry : generation.entries) {
                require(entry.index < collector.next_entry_index, "entry index beyond those given out");
                require(entry.timestamp <= process.latest, "entry newer than its process");
                require(inside(entry.code, data), "code view outside the input");
                check_debug_info(entry.debug_info, data);
                check_debug_info(entry.extra_debug_info, data);
                if (previous != nullptr) {
                    require(previous->code_addr <= entry.code_addr, "generation not sorted");
                    // Regions are half-open. After an entry at 0x100 of size 0x20, one at 0x120
                    // passes because 0x120 < 0x120 is false, while a non-empty one at 0x110 fails.
                    // An empty entry followed by another at the same start passes too.
                    require(!(entry.code_addr < previous->code_addr + previous->code_size &&
                              previous->code_addr < entry.code_addr + entry.code_size),
                            "entries of one generation overlap");
                }
                // An empty region at the same start may shadow it; any other
                // entry of the newest generation is found at its own start.
                const bool shares_start =
                    (previous != nullptr && previous->code_addr == entry.code_addr) ||
                    (&entry + 1 != generation.entries.data() + generation.entries.size() &&
                     (&entry + 1)->code_addr == entry.code_addr);
                if (entry.code_size != 0 && !shares_start && &generation == &process.generations.back()) {
                    // Searching with the entry's own timestamp and start ties the lookup function
                    // to the same map that this walk has just found sorted and free of overlaps.
                    const auto* found = jitdump::find_jitted_code(collector.processes, pid, entry.timestamp,
                                                                  entry.code_addr);
                    require(found != nullptr, "an entry of the newest generation is not found at its start");
                }
                previous = &entry;
            }
        }
    }
}

}  // namespace

input_outcome_t process_jitdump_input(std::span<const std::uint8_t> data) {
    logging::recording_log_sink_t sink;
    // Has to be installed before parsing, since the outcome is worked out from the recorded
    // warnings alone.
    logging::scoped_log_sink_t installed(&sink);
    jitdump::default_jitdump_event_collector_t collector;
    jitdump::parse_jitdump_buffer(data, collector);
    jitdump::flush_pending_events(collector);
    // Runs before the warnings are examined, so a refused input must also leave a map that keeps
    // the rules.
    check_map(collector, data);
    input_outcome_t outcome = input_outcome_t::accepted;
    for (const std::string& warning : sink.texts(logging::log_level_t::warn)) {
        if (warning.starts_with("Invalid jitdump file detected: ")) {
            outcome = input_outcome_t::codec_error;
        } else if (warning.starts_with("Error parsing jitdump file")) {
            // Returning at once lets this outcome win over a codec error, whichever of the two was
            // logged first.
            return input_outcome_t::assertion_failure;
        }
    }
    return outcome;
}

}  // namespace corlith::fuzz
