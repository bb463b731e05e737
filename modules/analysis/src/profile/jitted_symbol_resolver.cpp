/*
 * Maps sampled addresses inside jitted code to symbols and source files. A lookup turns the thread
 * into a process id and the sample time into jitdump time through the clock of its virtual
 * machine, then searches the code map. The resolver gives each code entry it meets a symbol
 * record, created once and reused, and picks the source part from the entry's line table. Symbols,
 * source ids and the running code offset are shared state that changes only under the mutex. At
 * the end the records are registered with a tracker or moved out in number order.
 */
#include "analysis/profile/jitted_symbol_resolver.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "analysis/images/image_hash.h"
#include "core/assertion.h"

namespace corlith::analysis::profile {

namespace {

// Nanoseconds as seconds with nine decimals, with a sign when negative.
std::string seconds_text(__int128 nanoseconds) {
    // The sign is printed apart from the digits, because a quotient of zero would lose it: -5
    // gives "-0.000000005".
    const bool negative = nanoseconds < 0;
    const auto magnitude = static_cast<unsigned __int128>(negative ? -nanoseconds : nanoseconds);
    char text[64];
    // printf has no conversion for 128-bit integers, so the two parts are narrowed separately.
    std::snprintf(text, sizeof text, "%s%llu.%09llu", negative ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 1000000000U),
                  static_cast<unsigned long long>(magnitude % 1000000000U));
    return text;
}

}  // namespace

// Without a monotonic offset the machine's sample times cannot be placed on the jitdump clock, so
// there is no clock at all rather than one with a zero offset.
std::optional<jitdump_clock_t> jitdump_clock_of(const db_virtual_machine_timing_t& timing) {
    if (!timing.monotonic_offset) {
        return std::nullopt;
    }
    jitdump_clock_t clock;
    clock.start_parts[0] = timing.start_offset;
    // The lookup adds both parts modulo 2^64, so a negative offset still subtracts: parts of 100
    // and -30 start the clock at 70.
    clock.start_parts[1] = static_cast<std::uint64_t>(*timing.monotonic_offset);
    return clock;
}

jitted_code_map_wrapper_t make_jitted_code_map_wrapper(const jitdump::jitted_code_map_t& code_map,
                                                       const generic_process_model_t& processes,
                                                       const db_virtual_machines_metadata_t& machines) {
    jitted_code_map_wrapper_t wrapper{code_map, processes, {}};
    for (const auto& [vm, timing] : machines) {
        // A machine without a clock is left out of the map, and the lookup takes its absence to
        // mean that nothing can be found there.
        if (const auto clock = jitdump_clock_of(timing)) {
            wrapper.clocks.emplace(vm, *clock);
        }
    }
    return wrapper;
}

jitted_image_description_t make_jitted_image_description(std::filesystem::path metadata_dir,
                                                         const std::set<std::filesystem::path>& jit_files) {
    return jitted_image_description_t{std::move(metadata_dir), images::compute_image_hash(jit_files)};
}

// Has three outcomes: an entry, nothing, or a clock error text when the sample lies before the
// clock's base. The error is returned and not thrown, so that the caller chooses how to treat it.
jitted_code_lookup_t lookup_jitted_code_entry(const jitted_code_map_wrapper_t& wrapper, vm_uid_t vm,
                                              unique_thread_id_t thread, std::int64_t sample_time,
                                              std::uint64_t address) {
    // The thread's process is looked up only where the answer needs it:
    // without a clock, or with no jitted code at a time the clock covers,
    // nothing is found in any thread.
    const auto clock = wrapper.clocks.find(vm);
    if (clock == wrapper.clocks.end()) {
        return {};
    }
    const jitdump_clock_t& c = clock->second;
    const std::uint64_t start = c.start_parts[0] + c.start_parts[1];
    // The sum is taken in 128 bits, so a negative sample time or a sum beyond 64 bits compares
    // correctly with the base.
    const __int128 shifted = static_cast<__int128>(sample_time) + static_cast<__int128>(start);
    const bool before_clock = shifted < static_cast<__int128>(c.base);
    // An empty code map ends the lookup only for times the clock covers; an earlier time goes on,
    // so that its error is still reported.
    if (!before_clock && wrapper.code_map.processes.empty()) {
        return {};
    }
    const std::uint32_t pid = wrapper.processes.process_id_of_thread(thread);
    // Process id 0 stands for no known process. This test comes before the clock error, so such a
    // thread yields nothing even at a time before the base.
    if (pid == 0) {
        return {};
    }
    if (before_clock) {
        return {nullptr, "delta: " + seconds_text(sample_time) + " start: " + seconds_text(start) +
                             " base: " + seconds_text(c.base)};
    }
    // The difference cannot be negative here, as earlier times have returned above. Sample time
    // 1000, start 500, base 200 and adjustment 50 give 1350.
    const auto time = static_cast<std::uint64_t>(shifted - static_cast<__int128>(c.base) + c.adjustment);
    return {jitdump::find_jitted_code(wrapper.code_map.processes, pid, time, address), std::nullopt};
}

// The throwing form of the lookup: a clock error becomes an assertion failure, while code that is
// merely not found is no error.
const jitdump::jitted_code_entry_t* find_jitted_code_entry(const jitted_code_map_wrapper_t& wrapper, vm_uid_t vm,
                                                          unique_thread_id_t thread, std::int64_t sample_time,
                                                          std::uint64_t address) {
    jitted_code_lookup_t found = lookup_jitted_code_entry(wrapper, vm, thread, sample_time, address);
    if (found.clock_error) {
        throw assertion_failure_t(*found.clock_error, CORLITH_SOURCE_LOCATION);
    }
    return found.entry;
}

jitted_symbol_resolver_t<jitted_code_map_wrapper_t>::jitted_symbol_resolver_t(
    jitted_image_description_t description, const jitted_code_map_wrapper_t& code_map)
    : metadata_dir_(std::move(description.metadata_dir)), image_hash_(description.image_hash), code_map_(code_map) {
    symbols_.max_load_factor(1.0F);
    symbols_.rehash(8);
    sources_.sources.max_load_factor(1.0F);
    sources_.sources.rehash(8);
}

// Ids count from 1 in order of first use, and 0 means no name. The caller must hold the mutex,
// since this changes both source tables and does not lock.
std::uint32_t jitted_symbol_resolver_t<jitted_code_map_wrapper_t>::source_id_of(std::string_view name) {
    if (name.empty()) {
        return 0;
    }
    const auto [it, inserted] =
        source_ids_.try_emplace(std::string(name), static_cast<std::uint32_t>(source_ids_.size() + 1));
    if (inserted) {
        // The record key is the id plus one, so the first name has id 1 and key 2. Key 0 stays
        // free to mean no source in a resolved result.
        sources_.sources.emplace(std::uint64_t{it->second} + 1, jitted_source_record_t{it->first, {}});
    }
    return it->second;
}

// The first call for an entry builds its record, and later calls only read it. One lock covers
// both steps, so two threads cannot create the same symbol twice.
jitted_symbol_resolver_t<jitted_code_map_wrapper_t>::resolved_t
jitted_symbol_resolver_t<jitted_code_map_wrapper_t>::resolve(const jitdump::jitted_code_entry_t& entry,
                                                             std::uint64_t address) {
    const jitted_code_key_t key{entry.pid, entry.code_index, entry.code_addr};
    const std::lock_guard lock(mutex_);
    auto found = symbols_.find(key);
    if (found == symbols_.end()) {
        jitted_symbol_record_t record;
        // The size is read before the insertion, so numbers run 1, 2, 3 without gaps.
        record.number = symbols_.size() + 1;
        record.code_offset = code_offset_;
        record.key = key;
        record.name = entry.name;
        record.start_address = entry.code_addr;
        record.code_size = entry.code_size;
        record.line_table_base = entry.code_addr;
        if (entry.debug_info) {
            // The line table may be written against another base address than the code itself; the
            // base is kept so that the search below can convert.
            record.line_table_base = entry.debug_info->code_addr;
            std::vector<jitted_line_record_t> lines;
            lines.reserve(entry.debug_info->entries.size());
            for (const jitdump::jit_debug_entry_t& line : entry.debug_info->entries) {
                lines.push_back(jitted_line_record_t{line.addr, line.lineno, source_id_of(line.name)});
            }
            // The binary search below needs the lines in ascending address order.
            std::sort(lines.begin(), lines.end());
            record.line_table = std::move(lines);
        }
        record.code.assign(entry.code.begin(), entry.code.end());
        found = symbols_.emplace(key, std::move(record)).first;
        // Advances only after the record took its offset: code sizes 64 and 32 give offsets 0 and
        // 64, and leave 96 for the next symbol.
        code_offset_ += entry.code_size;
    }
    const jitted_symbol_record_t& record = found->second;
    resolved_t result{record.number, record.code_offset, record.start_address, 0};
    if (record.line_table && !record.line_table->empty()) {
        // Moves the address from the code's base to the line table's: 0x1010 in code at 0x1000
        // with table base 0x2000 becomes 0x2010.
        const std::uint64_t x = address + record.line_table_base - record.start_address;
        const auto& lines = *record.line_table;
        // Finds the first line above x, so the one before it covers x. With lines at 0x10 and
        // 0x20, x = 0x1F takes the first, and x = 0x08 has no line and keeps source key 0.
        const auto after = std::upper_bound(lines.begin(), lines.end(), x,
                                            [](std::uint64_t value, const jitted_line_record_t& line) {
                                                return value < line.address;
                                            });
        if (after != lines.begin()) {
            const jitted_line_record_t& line = *(after - 1);
            const std::uint64_t source_key = std::uint64_t{line.source_id} + 1;
            if (line.source_id != 0 && sources_.sources.contains(source_key)) {
                result.source_key = source_key;
            }
        }
    }
    return result;
}

// Only the swap needs the lock; moving and sorting work on a map that no other thread can reach.
std::vector<jitted_symbol_record_t> jitted_symbol_resolver_t<jitted_code_map_wrapper_t>::take_symbols() {
    decltype(symbols_) taken;
    {
        const std::lock_guard lock(mutex_);
        taken.swap(symbols_);
        // The swap also brought in the table settings of the fresh map, so those of the
        // constructor are applied again.
        symbols_.max_load_factor(1.0F);
        symbols_.rehash(8);
    }
    std::vector<jitted_symbol_record_t> records;
    records.reserve(taken.size());
    for (auto& [key, record] : taken) {
        records.push_back(std::move(record));
    }
    // The map iterates in no useful order, so the numbers restore the order of creation.
    std::sort(records.begin(), records.end(),
              [](const jitted_symbol_record_t& a, const jitted_symbol_record_t& b) { return a.number < b.number; });
    return records;
}

// Returns a copy made under the lock, so later calls to resolve do not change what the caller
// holds.
jitted_source_names_t jitted_symbol_resolver_t<jitted_code_map_wrapper_t>::source_names() {
    const std::lock_guard lock(mutex_);
    return sources_;
}

std::size_t jitted_symbol_resolver_t<jitted_code_map_wrapper_t>::symbol_count() {
    const std::lock_guard lock(mutex_);
    return symbols_.size();
}

void jitted_symbol_resolver_t<jitted_code_map_wrapper_t>::register_symbols(global_symbol_tracker_t& tracker,
                                                                          global_symbol_lookup_handle_t& handle) {
    // Held until the last registration, because the pointers below refer into the map and the
    // tracker is handed the live source table.
    const std::lock_guard lock(mutex_);
    std::vector<const jitted_symbol_record_t*> records;
    records.reserve(symbols_.size());
    for (const auto& [key, record] : symbols_) {
        records.push_back(&record);
    }
    // Registration follows the symbol numbers and so does not depend on the hash order of the map.
    std::sort(records.begin(), records.end(),
              [](const jitted_symbol_record_t* a, const jitted_symbol_record_t* b) { return a->number < b->number; });
    for (const jitted_symbol_record_t* record : records) {
        tracker.register_jitted_symbol(handle, *record, sources_);
    }
}

}  // namespace corlith::analysis::profile
