/*
 * Builds the table of threads and processes for a capture from the header's task and mapping
 * lists, keyed by small unique ids handed out in order. The constructor must register tasks before
 * it attaches mappings, because each mapping is stored on an already known process. While records
 * are read, unknown tasks get ids on first sight and last-seen times move forward. Addresses are
 * resolved through the owning process's mappings. The export at the end takes its process ids from
 * just above the last thread id, so it belongs after the last record.
 */
#include "kessock/capture/v1/unique_thread_map.h"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "jubrelformat/pass_two/executable_path_interning/executable_path_interning.h"

namespace corlith::kessock::capture::v1 {
namespace {

constexpr std::uint64_t default_process_utid = 1;

// Throws for an absent task instead of inserting one, which operator[] would do.
const std::uint64_t& utid_of(const std::unordered_map<std::uint32_t, std::uint64_t>& tasks, std::uint32_t task) {
    const auto it = tasks.find(task);
    if (it == tasks.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}

}  // namespace

// Scales ticks since the header's base. With base 0, multiplier 125 and divisor 3, 25 ticks give
// 3125 / 3 = 1041, the fraction being dropped. Ticks before the base and a zero divisor both give
// 0.
std::uint64_t database_time(const codec::v1::header_data_t& header, std::uint64_t ticks) {
    if (ticks < header.timestamp_base || header.timestamp_divisor == 0) {
        return 0;
    }
    // Two 64-bit factors always fit in 128 bits, so the product is exact before the division.
    const unsigned __int128 product =
        static_cast<unsigned __int128>(ticks - header.timestamp_base) * header.timestamp_multiplier;
    const unsigned __int128 time = product / header.timestamp_divisor;
    // Times are later cast to signed 64 bits for the metadata, so anything above that range is
    // refused here.
    if (time > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
        throw codec_exception_t(codec_error_code_t::invalid_kessock_header, "record timestamp out of range");
    }
    return static_cast<std::uint64_t>(time);
}

unique_thread_map_t::unique_thread_map_t(const codec::v1::header_data_t& header,
                                         analysis::db::write::executable_path_pool_t& paths,
                                         const std::vector<codec::v1::mmap_entry_t>& fallback_mappings)
    : header_(header) {
    // The default process: named by the header's first entry of task 0.
    std::string_view default_name = "Bare-Metal Process";
    for (const auto& task : header.tasks) {
        if (task.task_id == 0) {
            default_name = task.name;
            break;
        }
    }
    // Task 0 takes its id before any other task. A thread whose parent_utid equals its own utid is
    // a process.
    const auto [dit, dinserted] = task_utids.emplace(0u, default_process_utid);
    CORLITH_CHECK(dinserted);
    unique_thread_t default_process;
    default_process.utid = default_process_utid;
    default_process.parent_utid = default_process_utid;
    default_process.name = default_name;
    add_thread(std::move(default_process));

    // Without header mappings every listed task becomes a thread of the default process; with them
    // each becomes a process of its own.
    if (header.mappings.empty()) {
        for (const auto& task : header.tasks) register_task(task, false);
    } else {
        // Tasks named only by mappings become processes too, at their
        // earliest mapping time, after the listed tasks in task id order.
        std::map<std::uint32_t, std::uint64_t> earliest;
        for (const auto& mapping : header.mappings) {
            const auto [it, inserted] = earliest.emplace(mapping.task_id, mapping.timestamp);
            // Mappings of task 7 at 1400 and 1300 leave 1300, whatever their order in the file.
            if (!inserted) it->second = std::min(it->second, mapping.timestamp);
        }
        std::vector<codec::v1::task_entry_t> tasks = header.tasks;
        for (const auto& [task, timestamp] : earliest) {
            const bool listed = std::any_of(header.tasks.begin(), header.tasks.end(),
                                            [&](const auto& entry) { return entry.task_id == task; });
            // Task 0 is left out because the default process already stands for it. The added
            // entries have an empty name.
            if (task != 0 && !listed) tasks.push_back({timestamp, task, {}});
        }
        for (const auto& task : tasks) register_task(task, true);
    }
    // Needs the finished thread table: one thread here means that the mappings name no task but 0.
    // Later, thread_for_task uses the flag to choose a parent for unknown tasks.
    single_process = header.mappings.empty() || (threads.size() == 1 && header.task_count == 0);

    const auto& mappings = header.mappings.empty() ? fallback_mappings : header.mappings;
    for (const auto& mapping : mappings) {
        // In a single process the mapping's own task id is ignored, so fallback mappings with any
        // task id land on the default process.
        const std::uint32_t task = single_process ? 0 : mapping.task_id;
        const std::uint64_t utid = utid_of(task_utids, task);
        const auto found = threads.find(utid);
        if (found == threads.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        unique_thread_t& thread = found->second;
        // Only processes carry mappings, since place_address searches the process's list and not
        // the thread's.
        CORLITH_CHECK(thread.parent_utid == thread.utid);
        const analysis::executable_path_t* path =
            jubrelformat::pass_two::intern_executable_path(paths, std::string(mapping.image_name), nullptr, false);
        // A name that yields no path, such as a directory name ending in a slash, drops the
        // mapping.
        if (path == nullptr) continue;
        analysis::db::write::insert_memory_mapping(thread.mappings, mapping.offset, mapping.start, mapping.length,
                                                   *path);
    }
}

// Gives a listed task the next unique id. Task 0 is passed over, and a task id listed twice fails
// the check before next_utid advances.
void unique_thread_map_t::register_task(const codec::v1::task_entry_t& entry, bool own_process) {
    if (entry.task_id == 0) return;
    const std::uint64_t utid = next_utid;
    const bool inserted = task_utids.emplace(entry.task_id, utid).second;
    CORLITH_CHECK(inserted);
    ++next_utid;
    unique_thread_t thread;
    thread.utid = utid;
    thread.parent_utid = own_process ? utid : default_process_utid;
    thread.name = entry.name;
    // Both times start at the header's timestamp, so a task that never shows up in a record still
    // has a valid span.
    thread.first_seen = thread.last_seen = database_time(header_, entry.timestamp);
    add_thread(std::move(thread));
}

void unique_thread_map_t::add_thread(unique_thread_t thread) {
    // Read before the move, because the order in which the arguments of emplace are evaluated is
    // not fixed.
    const std::uint64_t utid = thread.utid;
    const bool uinserted = threads.emplace(utid, std::move(thread)).second;
    CORLITH_CHECK(uinserted);
}

// Finds the thread of a task or creates one on first sight. The time is already database time and
// is stored unconverted.
unique_thread_t& unique_thread_map_t::thread_for_task(std::uint64_t time, std::uint32_t task_id) {
    if (const auto it = task_utids.find(task_id); it != task_utids.end()) {
        const auto thread = threads.find(it->second);
        if (thread == threads.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        return thread->second;
    }
    const std::uint64_t utid = next_utid++;
    task_utids.emplace(task_id, utid);
    unique_thread_t thread;
    thread.utid = utid;
    // The parent follows the same split as the constructor: the default process when there is only
    // one, else the new thread itself.
    thread.parent_utid = single_process ? utid_of(task_utids, 0) : utid;
    thread.name = "Unknown task";
    thread.first_seen = thread.last_seen = time;
    add_thread(std::move(thread));
    return threads.at(utid);
}

// Records activity of a task and returns its unique id. Only last_seen can move, and only forward;
// first_seen keeps the value it got at creation.
std::uint64_t unique_thread_map_t::mark_task_seen(std::uint64_t time, std::uint32_t task_id) {
    unique_thread_t& thread = thread_for_task(time, task_id);
    thread.seen = true;
    // The signed comparison makes a stored value with the top bit set count as negative, so any
    // real time replaces it.
    if (static_cast<std::int64_t>(time) > static_cast<std::int64_t>(thread.last_seen)) {
        thread.last_seen = time;
    }
    return thread.utid;
}

const unique_thread_t* unique_thread_map_t::find_thread(std::uint64_t utid) const {
    const auto it = threads.find(utid);
    return it == threads.end() ? nullptr : &it->second;
}

// Turns a run-time address into an offset in its image, going from the thread to its process and
// then to the mapping. With a mapping at 0x1000 and offset 0x40, address 0x10FF becomes 0xFF +
// 0x40 = 0x13F. An unknown thread or unmapped address comes back unchanged with a null path.
std::pair<std::uint64_t, const analysis::executable_path_t*> unique_thread_map_t::place_address(
    std::uint64_t utid, std::uint64_t address) const {
    const unique_thread_t* thread = find_thread(utid);
    const unique_thread_t* process = thread == nullptr ? nullptr
                                     : thread->utid == thread->parent_utid ? thread
                                                                           : find_thread(thread->parent_utid);
    if (process == nullptr) return {address, nullptr};
    if (const auto* mapping = analysis::db::write::find_memory_mapping(process->mappings, address)) {
        return {address - mapping->map_address + mapping->offset, mapping->path};
    }
    return {address, nullptr};
}

// Exports every thread under its process and adds an idle process. With next_utid at 4, the idle
// process gets id 4 and the others 5, 6 and so on; next_utid itself stays unchanged.
void unique_thread_map_t::fill_applications_metadata(analysis::generic_process_model_t& metadata,
                                                     std::uint64_t vm_uid) const {
    std::unordered_map<std::uint64_t, std::uint32_t> task_of;
    // Inverts the task table. Two tasks sharing one unique id would make the reverse lookup
    // ambiguous, so that fails the check.
    for (const auto& [task, utid] : task_utids) {
        const bool inserted = task_of.emplace(utid, task).second;
        CORLITH_CHECK(inserted);
    }
    std::vector<std::uint64_t> order;
    for (const auto& [utid, thread] : threads) order.push_back(utid);
    // Sorting makes the process ids follow the thread ids, independent of the table's iteration
    // order.
    std::sort(order.begin(), order.end());

    std::unordered_map<std::uint64_t, std::uint64_t> process_uids;
    std::uint64_t next_upid = next_utid + 1;
    std::int64_t latest = -1;
    for (const std::uint64_t utid : order) {
        const unique_thread_t& thread = threads.at(utid);
        auto upid = process_uids.find(thread.parent_utid);
        // A process is added when its first thread comes up, so it exists in the model before any
        // thread refers to it.
        if (upid == process_uids.end()) {
            upid = process_uids.emplace(thread.parent_utid, next_upid++).first;
            const unique_thread_t& process = threads.at(thread.parent_utid);
            analysis::process_model_add_process(metadata, static_cast<unique_process_id_t>(upid->second), vm_uid,
                                                task_of.at(thread.parent_utid), std::nullopt, process.name);
        }
        // A thread never marked as seen is exported as unobserved and inactive, yet keeps its
        // header times.
        analysis::process_model_add_thread(metadata, static_cast<unique_process_id_t>(upid->second),
                                           static_cast<unique_thread_id_t>(utid),
                                           static_cast<std::int32_t>(task_of.at(utid)), false, false, !thread.seen,
                                           thread.name, static_cast<std::int64_t>(thread.first_seen),
                                           static_cast<std::int64_t>(thread.last_seen), thread.seen);
        latest = std::max(latest, static_cast<std::int64_t>(thread.last_seen));
    }
    // The idle process needs a task id no real task uses, so the search runs down from the top: if
    // 0xFFFFFFFF is taken, it gets 0xFFFFFFFE.
    std::uint32_t idle_task = 0xFFFFFFFFu;
    while (task_utids.contains(idle_task)) --idle_task;
    analysis::process_model_add_process(metadata, static_cast<unique_process_id_t>(next_utid), vm_uid, idle_task,
                                        std::nullopt, "idle");
    // Thread id 0 is free because real ids start at 1. The idle thread ends at the latest
    // last-seen time, or at -1 if no thread has one.
    analysis::process_model_add_thread(metadata, static_cast<unique_process_id_t>(next_utid),
                                       static_cast<unique_thread_id_t>(0), static_cast<std::int32_t>(idle_task), false,
                                       true, false, "idle", -1, latest, true);
}

}  // namespace corlith::kessock::capture::v1
