#pragma once

// Jitted code as symbols of one pseudo-image, "<jitted-code>" (image instance
// uid 2): while a sampling report is rebuilt every jitted function that a
// sample hits becomes one symbol of that image, numbered 1, 2, 3 ... in the
// order the samples first meet them, with its own copy of the code and line
// table so that the image metadata can be written after the pass.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/db/read/metadata/db_virtual_machines_metadata.h"
#include "analysis/images/function_record_map.h"
#include "analysis/model/generic_process_model.h"
#include "analysis/profile/global_symbol_tracker.h"
#include "core/types/strong_ids.h"
#include "jitdump/jitted_code_map.h"

namespace corlith::analysis::profile {

/// How a virtual machine's sample times translate to jitdump times:
/// jitdump time = sample time + (start_parts[0] + start_parts[1]) - base +
/// adjustment.
struct jitdump_clock_t {
    std::uint64_t start_parts[2] = {0, 0};
    std::uint64_t base = 0;
    std::int64_t adjustment = 0;
};

/// The clock of a virtual machine's timing record: sample times count from
/// the capture's time zero, and the monotonic clock read
/// (start - earliest monotonic delta) + monotonic offset there. A machine
/// without a monotonic start has no clock; an offset of 0 is a clock.
[[nodiscard]] std::optional<jitdump_clock_t> jitdump_clock_of(const db_virtual_machine_timing_t& timing);

/// The capture's jitted code map with what lookups need beside it: the
/// process model (thread -> process id) and each virtual machine's clock.
struct jitted_code_map_wrapper_t {
    const jitdump::jitted_code_map_t& code_map;
    const generic_process_model_t& processes;
    std::unordered_map<vm_uid_t, jitdump_clock_t> clocks;
};

/// A wrapper over `code_map` with the clocks of `machines`.
[[nodiscard]] jitted_code_map_wrapper_t make_jitted_code_map_wrapper(const jitdump::jitted_code_map_t& code_map,
                                                                     const generic_process_model_t& processes,
                                                                     const db_virtual_machines_metadata_t& machines);

/// Identifies one piece of jitted code: its process and its two code ids.
struct jitted_code_key_t {
    std::uint32_t pid = 0;
    std::uint64_t code_index = 0;
    std::uint64_t code_addr = 0;
    friend bool operator==(const jitted_code_key_t&, const jitted_code_key_t&) = default;
};

struct jitted_code_key_hash_t {
    std::size_t operator()(const jitted_code_key_t& k) const noexcept {
        return fnv1a_hash_u64s({k.pid, k.code_index, k.code_addr});
    }
};

/// One line record of a jitted function's line table.
struct jitted_line_record_t {
    std::uint64_t address = 0;
    std::uint32_t line = 0;
    /// 0 for no source; else the resolver's number of the record's file name.
    std::uint32_t source_id = 0;
    friend auto operator<=>(const jitted_line_record_t&, const jitted_line_record_t&) = default;
};

/// A resolved jitted function.
struct jitted_symbol_record_t {
    /// Its symbol uid in the pseudo-image (1, 2, 3 ...).
    std::uint64_t number = 0;
    /// Where its code starts in the pseudo-image.
    std::uint64_t code_offset = 0;
    jitted_code_key_t key;
    std::string name;
    std::uint64_t start_address = 0;
    std::uint64_t code_size = 0;
    /// The address the line table's addresses are relative to.
    std::uint64_t line_table_base = 0;
    /// Sorted by (address, line, source id); none without debug information.
    std::optional<std::vector<jitted_line_record_t>> line_table;
    std::vector<std::uint8_t> code;
};

/// A source of a line table: its name and a second text left empty.
struct jitted_source_record_t {
    std::string name;
    std::string second;
};

/// Source key (source id + 1) -> source, only for sources with a non-empty
/// name.
struct jitted_source_names_t {
    std::unordered_map<std::uint64_t, jitted_source_record_t> sources;
};

/// What the pseudo-image is called and where its metadata goes.
struct jitted_image_description_t {
    std::filesystem::path metadata_dir;
    std::uint64_t image_hash = 0;
};

/// The pseudo-image's name.
inline constexpr std::string_view jitted_code_pseudo_image_name = "<jitted-code>";

/// The description of the pseudo-image for the capture's JIT files: the hash
/// over the files' contents (0 for none).
[[nodiscard]] jitted_image_description_t make_jitted_image_description(
    std::filesystem::path metadata_dir, const std::set<std::filesystem::path>& jit_files);

template <typename Wrapper>
class jitted_symbol_resolver_t;

/// A jitted code entry, or why the sample time could not be placed on the
/// machine's jitdump clock.
struct jitted_code_lookup_t {
    const jitdump::jitted_code_entry_t* entry = nullptr;
    std::optional<std::string> clock_error;
};

/// As `find_jitted_code_entry`, with the failed clock check returned as its
/// message instead of raised.
[[nodiscard]] jitted_code_lookup_t lookup_jitted_code_entry(const jitted_code_map_wrapper_t& wrapper, vm_uid_t vm,
                                                            unique_thread_id_t thread, std::int64_t sample_time,
                                                            std::uint64_t address);

/// The jitted code entry that held `address` for the thread's process at the
/// sample time, or null: no process id, no clock for the machine, or no entry.
/// A sample time before the machine's jitdump clock base fails the check
/// "delta: T start: S base: B".
[[nodiscard]] const jitdump::jitted_code_entry_t* find_jitted_code_entry(const jitted_code_map_wrapper_t& wrapper,
                                                                        vm_uid_t vm, unique_thread_id_t thread,
                                                                        std::int64_t sample_time,
                                                                        std::uint64_t address);

template <>
class jitted_symbol_resolver_t<jitted_code_map_wrapper_t> {
public:
    /// The symbol of a piece of jitted code and the source key of an address
    /// inside it (0 when no registered source names it).
    struct resolved_t {
        std::uint64_t number = 0;
        std::uint64_t code_offset = 0;
        std::uint64_t start_address = 0;
        std::uint64_t source_key = 0;
    };

    jitted_symbol_resolver_t(jitted_image_description_t description, const jitted_code_map_wrapper_t& code_map);
    jitted_symbol_resolver_t(const jitted_symbol_resolver_t&) = delete;
    jitted_symbol_resolver_t& operator=(const jitted_symbol_resolver_t&) = delete;

    [[nodiscard]] const jitted_code_map_wrapper_t& code_map() const noexcept { return code_map_; }
    [[nodiscard]] const std::filesystem::path& metadata_dir() const noexcept { return metadata_dir_; }
    [[nodiscard]] std::string_view image_name() const noexcept { return jitted_code_pseudo_image_name; }
    [[nodiscard]] std::uint64_t image_hash() const noexcept { return image_hash_; }

    /// The symbol of `entry`, created on first use, and where `address` lies
    /// in its line table.
    [[nodiscard]] resolved_t resolve(const jitdump::jitted_code_entry_t& entry, std::uint64_t address);

    /// Moves every record out (leaving none) sorted by number.
    [[nodiscard]] std::vector<jitted_symbol_record_t> take_symbols();
    /// A copy of the source-name table.
    [[nodiscard]] jitted_source_names_t source_names();
    /// The number of records.
    [[nodiscard]] std::size_t symbol_count();

    /// Registers every record, in number order, with `tracker`.
    void register_symbols(global_symbol_tracker_t& tracker, global_symbol_lookup_handle_t& handle);

private:
    std::uint32_t source_id_of(std::string_view name);

    std::filesystem::path metadata_dir_;
    std::uint64_t image_hash_ = 0;
    std::unordered_map<jitted_code_key_t, jitted_symbol_record_t, jitted_code_key_hash_t> symbols_;
    jitted_source_names_t sources_;
    /// File name -> source id (1, 2, ...), the names of the source table.
    std::unordered_map<std::string, std::uint32_t> source_ids_;
    const jitted_code_map_wrapper_t& code_map_;
    std::uint64_t code_offset_ = 0;
    std::mutex mutex_;
};

using jitted_resolver_t = jitted_symbol_resolver_t<jitted_code_map_wrapper_t>;

}  // namespace corlith::analysis::profile
