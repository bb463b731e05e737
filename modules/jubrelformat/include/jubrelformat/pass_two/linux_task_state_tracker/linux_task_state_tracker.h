#pragma once

// Pass two's model of the Linux tasks of a VM: their processes, names and
// mapped executables as forks, renames and maps texts describe them.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/regex.hpp>

#include "analysis/db/executable_path.h"
#include "analysis/db/executable_path_map.h"
#include "analysis/db/executable_path_pool_storage.h"
#include "core/types/build_id.h"
#include "core/types/strong_ids.h"
#include "data-source/linux/kallsyms_parser.h"
#include "jubrelformat/capture/capture_helpers.h"
#include "jubrelformat/pass_two/events/task_id.h"

namespace corlith::jubrelformat::pass_two {

using executable_path_pool_t = analysis::db::write::executable_path_pool_t;

/// The printers' view of an interned executable path.
class executable_path_view_t final : public capture::executable_record_view_t {
public:
    const analysis::executable_path_t* record = nullptr;

    [[nodiscard]] std::uint64_t id() const noexcept override { return static_cast<std::uint64_t>(record->id); }
    [[nodiscard]] std::string_view path() const noexcept override { return record->path; }
    [[nodiscard]] std::size_t base_name_offset() const noexcept override {
        return static_cast<std::size_t>(record->name_offset);
    }
    [[nodiscard]] const build_id_t* build_id() const noexcept override { return record->build_id; }
};

class linux_thread_state_t;

/// The printers' view of a thread state.
class thread_state_view_t final : public capture::thread_record_view_t {
public:
    explicit thread_state_view_t(const linux_thread_state_t& state) noexcept : state_(state) {}

    [[nodiscard]] unique_thread_id_t unique_thread_id() const noexcept override;
    [[nodiscard]] vm_uid_t vmuid() const noexcept override;
    [[nodiscard]] std::uint32_t tid() const noexcept override;
    [[nodiscard]] std::string_view own_name() const noexcept override;
    [[nodiscard]] const capture::thread_record_view_t* process() const noexcept override;
    [[nodiscard]] const capture::executable_record_view_t* executable() const noexcept override;

private:
    const linux_thread_state_t& state_;
    mutable executable_path_view_t executable_;
};

/// One lifetime of one Linux thread. States point at each other (process,
/// parent); the tracker owns them and never moves them.
class linux_thread_state_t {
public:
    linux_thread_state_t(std::int64_t timestamp, unique_thread_id_t utid, vm_uid_t vmuid, thread_id_t tid);
    linux_thread_state_t(const linux_thread_state_t&) = delete;
    linux_thread_state_t& operator=(const linux_thread_state_t&) = delete;

    const analysis::executable_path_t* executable_path = nullptr;
    linux_thread_state_t* process_thread = nullptr;
    linux_thread_state_t* parent_thread = nullptr;
    analysis::db::write::executable_path_map mappings;
    std::optional<std::int64_t> fork_timestamp;
    std::optional<std::int64_t> exit_timestamp;
    std::string name;
    std::int64_t first_seen_timestamp = 0;
    std::int64_t last_seen_timestamp = 0;
    unique_thread_id_t utid{};
    vm_uid_t vmuid{};
    thread_id_t tid = thread_id_t::idle_or_invalid;
    bool executable_settled = true;
    bool referenced = false;
    bool has_own_events = false;

    [[nodiscard]] bool is_process_thread() const noexcept { return process_thread == this; }
    [[nodiscard]] linux_thread_state_t* get_process_thread() const noexcept { return process_thread; }
    /// Whether the thread belongs to the kernel pseudo-process (tid 0) by
    /// its process links. Stops at a self-link, a missing link or a loop.
    [[nodiscard]] bool is_kernel() const noexcept;
    /// The process state at the end of the process links, or null when a
    /// link is missing.
    [[nodiscard]] linux_thread_state_t* find_process() const noexcept;
    /// `name`, else on a process thread the base name of its executable
    /// ("<kernel>" for kernel threads), else empty.
    [[nodiscard]] std::string display_name() const;

    void set_process_thread(linux_thread_state_t& process);
    void add_executable_mapping(std::uint64_t file_offset, std::uint64_t start, std::uint64_t size,
                                const analysis::executable_path_t& path);
    void assign_executable_path(const analysis::executable_path_t* path);
    void rename_thread(std::string new_name, bool is_exec, executable_path_pool_t& pool);
    void record_fork(std::int64_t timestamp, linux_thread_state_t* creator, bool inherit);
    /// Moves `last_seen_timestamp` on; a time before it is a broken order.
    void advance_last_seen(std::int64_t timestamp);

    [[nodiscard]] const thread_state_view_t& view() const noexcept { return view_; }

private:
    thread_state_view_t view_{*this};
};

/// How long after its exit a thread id still names the exited thread (the
/// kernel's samples of the task that is being torn down come after its exit
/// record); later, the id has been reused. Nanoseconds.
inline constexpr std::int64_t exited_tid_lifetime = 1'000'000'000;

/// The printed form of a state ("{ utid=..., process=... }").
[[nodiscard]] std::string print_thread(const linux_thread_state_t& state);

/// Follows every Linux task of one capture through the time-ordered events
/// of the second pass and answers which unique thread id stands for a task at
/// a time. Single-threaded.
class linux_task_state_tracker_t {
public:
    /// The idle state (utid 0) gets the kernel's and the modules' mappings
    /// from `kernel_images`; the kernel image (empty module name) must agree
    /// with `kernel_build_id`, which takes its build id when empty.
    linux_task_state_tracker_t(executable_path_pool_t& pool, build_id_t& kernel_build_id,
                               std::set<analysis::executable_path_id_t>& referenced_executable_ids,
                               unique_thread_id_allocator_t& allocator, vm_uid_t vmuid,
                               const ds::lnx::kernel_module_mappings_t& kernel_images);
    linux_task_state_tracker_t(const linux_task_state_tracker_t&) = delete;
    linux_task_state_tracker_t& operator=(const linux_task_state_tracker_t&) = delete;

    linux_thread_state_t& get_or_create_thread(std::int64_t timestamp, std::optional<pid_numeric_t> pid,
                                               thread_id_t tid);
    linux_thread_state_t& get_or_create_thread(std::int64_t timestamp, const task_id_t& task) {
        return get_or_create_thread(timestamp, task.pid, task.tid);
    }
    [[nodiscard]] linux_thread_state_t* find_thread(std::int64_t timestamp, thread_id_t tid);
    [[nodiscard]] unique_thread_id_t get_process_utid(unique_thread_id_t utid) const;
    /// Marks the thread and the chains of its parents and processes as
    /// referenced, each state once.
    void touch_thread(std::int64_t timestamp, linux_thread_state_t& state);
    linux_thread_state_t& fork_thread(std::int64_t timestamp, const std::optional<task_id_t>& parent,
                                      const task_id_t& child, bool inherit);

    // The tracker's side of the task-describing events.
    void on_fork(std::int64_t timestamp, const std::optional<task_id_t>& parent, const task_id_t& child);
    void on_exit(std::int64_t timestamp, const task_id_t& task);
    void on_rename(std::int64_t timestamp, const task_id_t& task, std::string new_name, bool is_exec);
    void on_mmap(std::int64_t timestamp, const task_id_t& task, std::uint64_t file_offset, std::uint64_t start,
                 std::uint64_t length, std::string path, const build_id_t* build_id);
    /// Adds the executable mappings of a /proc/<pid>/maps text (lines that
    /// `maps_pattern` matches).
    void on_linux_maps(std::int64_t timestamp, const task_id_t& task, std::string_view maps,
                       const boost::regex& maps_pattern);
    void on_properties(std::int64_t timestamp, const std::optional<task_id_t>& parent, const task_id_t& task,
                       std::string name, std::string executable, std::string_view maps,
                       const boost::regex& maps_pattern);

    [[nodiscard]] const std::map<unique_thread_id_t, linux_thread_state_t>& utid_to_thread() const noexcept {
        return utid_to_thread_;
    }
    [[nodiscard]] linux_thread_state_t& idle_thread() noexcept { return *idle_; }
    [[nodiscard]] executable_path_pool_t& pool() noexcept { return pool_; }
    [[nodiscard]] std::set<analysis::executable_path_id_t>& referenced_executable_ids() noexcept {
        return referenced_executable_ids_;
    }

private:
    linux_thread_state_t& create_thread(std::int64_t timestamp, std::optional<pid_numeric_t> pid, thread_id_t tid);
    void apply_maps(std::int64_t timestamp, linux_thread_state_t& state, std::string_view maps,
                    const boost::regex& maps_pattern);

    std::map<unique_thread_id_t, linux_thread_state_t> utid_to_thread_;
    /// The thread each tid names last (an element of `utid_to_thread_`,
    /// whose elements stay where they are: none is ever removed).
    std::unordered_map<std::int32_t, linux_thread_state_t*> tid_to_thread_;
    executable_path_pool_t& pool_;
    build_id_t& kernel_build_id_;
    std::set<analysis::executable_path_id_t>& referenced_executable_ids_;
    unique_thread_id_allocator_t& allocator_;
    linux_thread_state_t* idle_ = nullptr;
    vm_uid_t vmuid_;
};

}  // namespace corlith::jubrelformat::pass_two
