#pragma once
// Which jitted method held an address of a process at a given time: the map
// built from jitdump files and perf maps, and the collector that builds it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/mapped_file.h"
#include "jitdump/jitdump_parser.h"

namespace corlith::jitdump {

// One region of jitted code, valid from its timestamp on.
struct jitted_code_entry_t {
    std::uint64_t index = 0;
    std::string name;
    std::span<const std::uint8_t> code;
    std::uint64_t timestamp = 0;
    std::uint64_t vma = 0;
    std::uint64_t code_addr = 0;
    std::uint64_t code_size = 0;
    std::uint64_t code_index = 0;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t elf_mach = 0;
    bool swapped = false;
    std::optional<jit_code_debug_info_t> debug_info;
    std::optional<jit_code_debug_info_t> extra_debug_info;
};

// Entries sorted by code_addr, no two overlapping.
struct jitted_code_generation_t {
    std::uint64_t timestamp = 0;
    std::vector<jitted_code_entry_t> entries;
};

struct process_code_map_t {
    std::uint64_t latest = 0;
    // Never empty; non-decreasing timestamps.
    std::vector<jitted_code_generation_t> generations{jitted_code_generation_t{}};
};

using process_code_maps_t = std::unordered_map<std::uint32_t, process_code_map_t>;
using code_index_names_t = std::unordered_map<std::uint64_t, std::string>;

// A jitdump file kept mapped because entries point into it.
struct mapped_jitdump_file_t {
    std::filesystem::path path;
    mapped_file_t file;
};

struct jitted_code_map_t {
    std::vector<mapped_jitdump_file_t> files;
    process_code_maps_t processes;
    code_index_names_t names;
};

struct pending_jitdump_event_t {
    jitdump_record_header_t prefix;
    struct extra_debug_info_t {
        jit_code_debug_info_t info;
    };
    std::variant<jit_code_load_t, jit_code_move_t, jit_code_debug_info_t, jit_code_unwinding_info_t, extra_debug_info_t>
        event;
};

// Holds back a file's records until the next file begins (or the final
// flush), then applies them in time order.
class default_jitdump_event_collector_t final : public jitdump_event_collector_t {
public:
    ~default_jitdump_event_collector_t() override = default;
    void on_file_header(const jitdump_file_header_t& header) override;
    void on_code_load(const jitdump_record_header_t& prefix, const jit_code_load_t& load) override;
    void on_code_move(const jitdump_record_header_t& prefix, const jit_code_move_t& move) override;
    void on_debug_info(const jitdump_record_header_t& prefix, const jit_code_debug_info_t& info) override;
    void on_extra_debug_info(const jitdump_record_header_t& prefix, const jit_code_debug_info_t& info) override;
    void on_unwinding_info(const jitdump_record_header_t& prefix, const jit_code_unwinding_info_t& info) override;

    // Gives the collector a header of its own (perf maps have none in the file).
    void set_current_file_header(const jitdump_file_header_t& header) { current_file_header = header; }

    process_code_maps_t processes;
    std::unordered_map<std::uint64_t, jit_code_debug_info_t> pending_debug_info;
    std::unordered_map<std::uint64_t, jit_code_debug_info_t> pending_extra_debug_info;
    code_index_names_t names;
    std::optional<jitdump_file_header_t> current_file_header;
    std::vector<pending_jitdump_event_t> pending_events;
    std::uint64_t next_entry_index = 0;
};

// Applies and clears the pending events. A move of code that is not mapped at
// its time, and an entry older than its process's newest one, are logged at
// WARN and skipped; the other events are applied. Pending state is always
// cleared, so no event is applied twice.
void flush_pending_events(default_jitdump_event_collector_t& collector);

// Adds an entry whose timestamp is not below the process's latest.
void add_jitted_code_entry(process_code_map_t& process, jitted_code_entry_t entry);

// The entry that held `address` in process `pid` at `time`, or null.
const jitted_code_entry_t* find_jitted_code(const process_code_maps_t& processes, std::uint32_t pid,
                                            std::uint64_t time, std::uint64_t address);

}  // namespace corlith::jitdump
