#pragma once

// The process model of a capture: its processes and threads with their
// names, lifetimes and relations, and the lookups over them.

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/types/strong_ids.h"

namespace corlith::analysis {

inline constexpr std::int64_t unknown_start_timestamp = -1;
inline constexpr std::int64_t unknown_end_timestamp = std::numeric_limits<std::int64_t>::max();

/// One thread of a process.
struct thread_properties_t {
    std::int32_t thread_id = 0;
    std::string name;
    std::int64_t start_timestamp = unknown_start_timestamp;
    std::int64_t end_timestamp = unknown_end_timestamp;
    bool is_kernel = false;
    bool is_idle = false;
    /// Kept for lookups although the capture data did not show it; left out of
    /// applications.xml.
    bool is_unobserved = false;
    bool is_active = false;
};

/// One process with its threads. The time range spans its threads: both
/// values are -1 until the first thread is added.
struct process_properties_t {
    std::unordered_map<unique_thread_id_t, thread_properties_t> threads;
    std::uint64_t vm_uid = 0;
    std::uint32_t process_id = 0;
    std::optional<unique_process_id_t> parent;
    std::string name;
    std::int64_t start_timestamp = -1;
    std::int64_t end_timestamp = -1;
};

/// The processes and threads of one capture under capture-wide ids. Filled by
/// one builder, then only read (concurrent readers need no lock). Nothing is
/// ever removed, so references handed out stay valid for the model's life.
/// A number names at most one process or one thread, never both; violations
/// raise assertion_failure_t.
class generic_process_model_t {
public:
    using process_map_t = std::unordered_map<unique_process_id_t, process_properties_t>;

    process_properties_t& add_process(unique_process_id_t upid, std::uint64_t vm_uid, std::uint32_t process_id,
                                      std::optional<unique_process_id_t> parent, std::string_view name);

    thread_properties_t& add_thread(unique_process_id_t upid, unique_thread_id_t utid, std::int32_t thread_id,
                                    bool is_kernel, bool is_idle, bool is_unobserved, std::string_view name,
                                    std::int64_t start_timestamp, std::int64_t end_timestamp, bool is_active);

    /// Null when the process is unknown.
    [[nodiscard]] const process_properties_t* find_process(unique_process_id_t upid) const;
    /// The owning process and the thread; (0, null) when either is unknown.
    [[nodiscard]] std::pair<unique_process_id_t, const thread_properties_t*> find_thread(
        unique_thread_id_t utid) const;
    /// The process id of the thread's process; 0 when unknown.
    [[nodiscard]] std::uint32_t process_id_of_thread(unique_thread_id_t utid) const;
    /// The processes with this process id, in ascending uid order.
    [[nodiscard]] std::set<unique_process_id_t> processes_with_process_id(std::uint32_t process_id) const;
    /// The processes whose parent is `upid` (which need not be in the model).
    [[nodiscard]] std::set<unique_process_id_t> child_processes(unique_process_id_t upid) const;

    /// Every process; the order of iteration is not specified.
    [[nodiscard]] const process_map_t& processes() const noexcept { return processes_; }
    [[nodiscard]] bool empty() const noexcept { return processes_.empty(); }

private:
    process_map_t processes_;
    std::unordered_map<unique_thread_id_t, unique_process_id_t> utid_to_upid_;
    std::unordered_map<unique_process_id_t, std::set<unique_process_id_t>> children_;
    std::unordered_map<std::uint32_t, std::set<unique_process_id_t>> by_process_id_;
};

// The operations under the names the rest of the analyser uses.
inline process_properties_t& process_model_add_process(generic_process_model_t& model, unique_process_id_t upid,
                                                       std::uint64_t vm_uid, std::uint32_t process_id,
                                                       std::optional<unique_process_id_t> parent,
                                                       std::string_view name) {
    return model.add_process(upid, vm_uid, process_id, parent, name);
}
inline thread_properties_t& process_model_add_thread(generic_process_model_t& model, unique_process_id_t upid,
                                                     unique_thread_id_t utid, std::int32_t thread_id, bool is_kernel,
                                                     bool is_idle, bool is_unobserved, std::string_view name,
                                                     std::int64_t start_timestamp, std::int64_t end_timestamp,
                                                     bool is_active) {
    return model.add_thread(upid, utid, thread_id, is_kernel, is_idle, is_unobserved, name, start_timestamp,
                            end_timestamp, is_active);
}
[[nodiscard]] inline const process_properties_t* process_model_find_process(const generic_process_model_t& model,
                                                                           unique_process_id_t upid) {
    return model.find_process(upid);
}
[[nodiscard]] inline std::pair<unique_process_id_t, const thread_properties_t*> process_model_find_thread(
    const generic_process_model_t& model, unique_thread_id_t utid) {
    return model.find_thread(utid);
}
[[nodiscard]] inline std::uint32_t process_model_process_id_of_thread(const generic_process_model_t& model,
                                                                     unique_thread_id_t utid) {
    return model.process_id_of_thread(utid);
}
[[nodiscard]] inline std::set<unique_process_id_t> process_model_processes_with_process_id(
    const generic_process_model_t& model, std::uint32_t process_id) {
    return model.processes_with_process_id(process_id);
}
[[nodiscard]] inline std::set<unique_process_id_t> process_model_child_processes(const generic_process_model_t& model,
                                                                                 unique_process_id_t upid) {
    return model.child_processes(upid);
}

}  // namespace corlith::analysis
