/*
 * Turns the records of jitdump files into a map that tells which jitted code a process had at an
 * address at a given time. The collector callbacks only queue events; flush_pending_events sorts
 * one file's queue by time and applies it through flush_t. The next file header triggers that
 * flush, so the last file needs an explicit call. Loads and moves become entries grouped in
 * generations, which find_jitted_code searches from newest to oldest.
 */
#include "jitdump/jitted_code_map.h"

#include <algorithm>
#include <sstream>

#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::jitdump {

void default_jitdump_event_collector_t::on_file_header(const jitdump_file_header_t& header) {
    // Must come first: the queued loads still need the old header, and the flush resets
    // current_file_header, which would wipe a header stored before it.
    flush_pending_events(*this);
    current_file_header = header;
}

void default_jitdump_event_collector_t::on_code_load(const jitdump_record_header_t& prefix, const jit_code_load_t& load) {
    if (!current_file_header) {
        throw invalid_jitdump_data_t("Expected a jitdump file record before a JIT_CODE_LOAD event");
    }
    pending_events.push_back({prefix, load});
}

void default_jitdump_event_collector_t::on_code_move(const jitdump_record_header_t& prefix, const jit_code_move_t& move) {
    pending_events.push_back({prefix, move});
}

void default_jitdump_event_collector_t::on_debug_info(const jitdump_record_header_t& prefix,
                                                      const jit_code_debug_info_t& info) {
    pending_events.push_back({prefix, info});
}

void default_jitdump_event_collector_t::on_extra_debug_info(const jitdump_record_header_t& prefix,
                                                            const jit_code_debug_info_t& info) {
    // The payload has the same type as ordinary debug info, so the wrapper type is what tells the
    // two apart when the event is applied.
    auto& pending = pending_events.emplace_back();
    pending.prefix = prefix;
    pending.event.emplace<pending_jitdump_event_t::extra_debug_info_t>(info);
}

void default_jitdump_event_collector_t::on_unwinding_info(const jitdump_record_header_t&,
                                                          const jit_code_unwinding_info_t&) {}

namespace {

// Removes what it returns, so one piece of debug info attaches to at most one load.
std::optional<jit_code_debug_info_t> take(std::unordered_map<std::uint64_t, jit_code_debug_info_t>& pending,
                                          std::uint64_t address) {
    const auto found = pending.find(address);
    if (found == pending.end()) return std::nullopt;
    std::optional<jit_code_debug_info_t> info(std::move(found->second));
    pending.erase(found);
    return info;
}

// Applies the events of one file; state that must not outlive the flush is
// cleared by the caller whatever happens here.
class flush_t {
public:
    explicit flush_t(default_jitdump_event_collector_t& collector) : c_(collector) {}

    void apply(const pending_jitdump_event_t& event) {
        std::visit([&](const auto& body) { apply(event.prefix, body); }, event.event);
    }

private:
    void apply(const jitdump_record_header_t& prefix, const jit_code_load_t& load) {
        jitted_code_entry_t entry;
        // Taken before the order check, so even a load that is dropped uses up its debug info and
        // a later load at that address does not inherit it.
        entry.debug_info = take(c_.pending_debug_info, load.code_addr);
        entry.extra_debug_info = take(c_.pending_extra_debug_info, load.code_addr);
        process_code_map_t& process = c_.processes[load.pid];
        if (!in_order(process, prefix.timestamp)) return;
        // Numbered after the check, so dropped events leave no gap; the counter runs on across
        // files.
        entry.index = c_.next_entry_index++;
        entry.name = load.name;
        entry.code = load.code;
        entry.timestamp = prefix.timestamp;
        entry.vma = load.vma;
        entry.code_addr = load.code_addr;
        entry.code_size = load.code_size;
        entry.code_index = load.code_index;
        entry.pid = load.pid;
        entry.tid = load.tid;
        entry.elf_mach = c_.current_file_header->elf_mach;
        entry.swapped = c_.current_file_header->swapped;
        add_jitted_code_entry(process, std::move(entry));
        c_.names[load.code_index] = load.name;
    }

    void apply(const jitdump_record_header_t& prefix, const jit_code_move_t& move) {
        const jitted_code_entry_t* found =
            find_jitted_code(c_.processes, move.pid, prefix.timestamp, move.old_code_addr);
        if (found == nullptr) {
            CORLITH_LOG(warn) << "Received JIT_CODE_MOVE for non-existent code at address 0x" << std::hex
                              << move.old_code_addr << std::dec << " for pid " << move.pid << ", timestamp "
                              << prefix.timestamp;
            return;
        }
        process_code_map_t& process = c_.processes[found->pid];
        if (!in_order(process, prefix.timestamp)) return;
        // Name, code view, debug info and machine carry over. The original entry stays in the map,
        // so the old address still resolves after the move.
        jitted_code_entry_t entry = *found;  // copied before the insertion below can move it
        entry.index = c_.next_entry_index++;
        entry.timestamp = prefix.timestamp;
        entry.vma = move.vma;
        entry.code_addr = move.new_code_addr;
        entry.code_size = move.code_size;
        entry.code_index = move.code_index;
        c_.names[move.code_index] = entry.name;
        add_jitted_code_entry(process, std::move(entry));
    }

    void apply(const jitdump_record_header_t&, const jit_code_debug_info_t& info) {
        // A later record for the same address replaces the earlier one and waits for the next load
        // there.
        c_.pending_debug_info.insert_or_assign(info.code_addr, info);
    }

    void apply(const jitdump_record_header_t&, const pending_jitdump_event_t::extra_debug_info_t& extra) {
        c_.pending_extra_debug_info.insert_or_assign(extra.info.code_addr, extra.info);
    }

    void apply(const jitdump_record_header_t&, const jit_code_unwinding_info_t&) {}

    // Entries of one process must come in time order; one that is older than
    // what an earlier file gave the process is left out.
    bool in_order(const process_code_map_t& process, std::uint64_t timestamp) {
        if (timestamp >= process.latest) return true;
        // The flag lives as long as one flush, so a file gives one such warning however many
        // entries it loses.
        if (!warned_out_of_order_) {
            warned_out_of_order_ = true;
            CORLITH_LOG(warn) << "Jitdump entries older than the newest entry of their process are ignored "
                              << "(timestamp " << timestamp << " after " << process.latest << ")";
        }
        return false;
    }

    default_jitdump_event_collector_t& c_;
    bool warned_out_of_order_ = false;
};

}  // namespace

void flush_pending_events(default_jitdump_event_collector_t& collector) {
    // With nothing queued the header stays set; after a flush with events it is gone, and further
    // loads need a new one.
    if (collector.pending_events.empty()) return;
    struct clear_t {
        default_jitdump_event_collector_t& c;
        ~clear_t() {
            c.pending_events.clear();
            c.pending_debug_info.clear();
            c.pending_extra_debug_info.clear();
            c.current_file_header.reset();
        }
    } clear{collector};
    // Stable, so events with equal timestamps keep file order: debug info written before its load
    // at the same time still reaches it.
    std::stable_sort(collector.pending_events.begin(), collector.pending_events.end(),
                     [](const pending_jitdump_event_t& a, const pending_jitdump_event_t& b) {
                         return a.prefix.timestamp < b.prefix.timestamp;
                     });
    CORLITH_CHECK(collector.current_file_header != std::nullopt);
    flush_t flush(collector);
    for (const pending_jitdump_event_t& event : collector.pending_events) flush.apply(event);
}

// Expects at least one generation. Entries within a generation do not overlap and are sorted by
// address; find_jitted_code relies on both.
void add_jitted_code_entry(process_code_map_t& process, jitted_code_entry_t entry) {
    if (entry.timestamp < process.latest) CORLITH_FAIL("jitdump entries must be sorted");
    process.latest = entry.timestamp;
    auto& newest = process.generations.back().entries;
    // Ranges are half-open: 0x1000 with size 0x100 overlaps an entry at 0x1080 but not one at
    // 0x1100.
    const bool overlaps = std::any_of(newest.begin(), newest.end(), [&](const jitted_code_entry_t& other) {
        return entry.code_addr < other.code_addr + other.code_size &&
               other.code_addr < entry.code_addr + entry.code_size;
    });
    // A new generation leaves the old entries in place for earlier times. push_back may reallocate
    // and invalidate newest, so the list is fetched again below.
    if (overlaps) process.generations.push_back(jitted_code_generation_t{entry.timestamp, {}});
    auto& entries = process.generations.back().entries;
    const auto at = std::lower_bound(entries.begin(), entries.end(), entry.code_addr,
                                     [](const jitted_code_entry_t& e, std::uint64_t addr) { return e.code_addr < addr; });
    entries.insert(at, std::move(entry));
}

// Returns null on a miss. The result points into the map, so a later insertion can invalidate it.
const jitted_code_entry_t* find_jitted_code(const process_code_maps_t& processes, std::uint32_t pid,
                                            std::uint64_t time, std::uint64_t address) {
    const auto process = processes.find(pid);
    if (process == processes.end()) return nullptr;
    const auto& generations = process->second.generations;
    auto end = std::upper_bound(generations.begin(), generations.end(), time,
                                [](std::uint64_t t, const jitted_code_generation_t& g) { return t < g.timestamp; });
    // Older generations still answer for addresses that newer ones do not cover. With X at 0x1000
    // from time 10 and Y at 0x1080 from time 20, address 0x1010 at time 99 finds nothing at or
    // below it in Y's generation and falls back to X.
    while (end != generations.begin()) {
        --end;
        const auto& entries = end->entries;
        auto after = std::upper_bound(entries.begin(), entries.end(), address,
                                      [](std::uint64_t a, const jitted_code_entry_t& e) { return a < e.code_addr; });
        if (after == entries.begin()) continue;
        const jitted_code_entry_t& candidate = *std::prev(after);
        // A generation goes on growing after its start, so the entry's own time must be checked
        // too. The subtraction cannot wrap, because the candidate starts at or below address.
        if (candidate.timestamp <= time && address - candidate.code_addr < candidate.code_size) return &candidate;
    }
    return nullptr;
}

}  // namespace corlith::jitdump
