#pragma once

// The tasks of a bare-metal capture as unique threads and processes: every
// task id gets a unique thread id, processes keep their memory mappings, and
// sampled addresses are placed into the images of the sampled thread's
// process.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/db/executable_path_map.h"
#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/model/generic_process_model.h"
#include "kessock/codec/v1/header_data.h"

namespace corlith::kessock::capture::v1 {

/// A target time as a database time: (t - base) * multiplier / divisor,
/// computed without overflow; 0 below the base or with a divisor of 0. A
/// result that does not fit a signed 64-bit time raises codec_exception_t
/// code 32 "record timestamp out of range".
[[nodiscard]] std::uint64_t database_time(const codec::v1::header_data_t& header, std::uint64_t ticks);

inline constexpr std::uint64_t unknown_time = ~std::uint64_t{0};

struct unique_thread_t {
    /// For a process: its images, sorted by start address, without overlaps.
    analysis::db::write::executable_path_map mappings;
    std::uint64_t utid = 0;
    /// The thread's process; equal to `utid` for a process.
    std::uint64_t parent_utid = 0;
    std::string_view name;
    std::uint64_t first_seen = unknown_time;
    std::uint64_t last_seen = unknown_time;
    bool seen = false;
};

class unique_thread_map_t {
public:
    /// Registers the default process (task 0, unique thread id 1), the
    /// header's tasks and its memory mappings, or `fallback_mappings` when the
    /// header declares none. Image names are interned into `paths`, which
    /// must outlive the map.
    unique_thread_map_t(const codec::v1::header_data_t& header, analysis::db::write::executable_path_pool_t& paths,
                        const std::vector<codec::v1::mmap_entry_t>& fallback_mappings);

    /// The thread of `task_id`, registered at `time` as "Unknown task" when
    /// the header did not declare it.
    unique_thread_t& thread_for_task(std::uint64_t time, std::uint32_t task_id);
    /// thread_for_task, then marks the thread seen and raises its last time.
    std::uint64_t mark_task_seen(std::uint64_t time, std::uint32_t task_id);
    [[nodiscard]] const unique_thread_t* find_thread(std::uint64_t utid) const;
    /// The image offset and image of `address` in the thread's process, or
    /// the address itself and none.
    [[nodiscard]] std::pair<std::uint64_t, const analysis::executable_path_t*> place_address(
        std::uint64_t utid, std::uint64_t address) const;
    /// Every process and thread, and the idle process with its thread, into
    /// an empty model. Threads are walked in ascending unique thread id.
    void fill_applications_metadata(analysis::generic_process_model_t& metadata, std::uint64_t vm_uid) const;

    std::unordered_map<std::uint32_t, std::uint64_t> task_utids;
    std::unordered_map<std::uint64_t, unique_thread_t> threads;
    std::uint64_t next_utid = 2;
    bool single_process = false;

private:
    void register_task(const codec::v1::task_entry_t& entry, bool own_process);
    void add_thread(unique_thread_t thread);

    const codec::v1::header_data_t& header_;
};

}  // namespace corlith::kessock::capture::v1
