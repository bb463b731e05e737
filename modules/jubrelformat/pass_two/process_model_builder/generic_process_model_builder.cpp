/*
 * Turns a map of recorded Linux threads into the processes and threads of a generic process model,
 * then writes that model out as applications XML. Threads are first grouped under their leader;
 * leader chains that touch Linux id 0 yield the kernel and idle processes of a machine, and the
 * groups left over become ordinary processes. The grouping holds plain pointers into the caller's
 * task map and owns nothing. Process ids come from the caller's allocator, so the order in which
 * groups are visited decides the numbers.
 */
#include "jubrelformat/pass_two/process_model_builder/generic_process_model_builder.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <tinyxml2.h>

#include "analysis/db/write/metadata/applications_xml.h"
#include "core/assertion.h"

namespace corlith::jubrelformat::capture {
namespace {

using state_t = pass_two::linux_thread_state_t;

// Ordering by utid rather than by address keeps the iteration order, and with it the ids drawn,
// the same from run to run.
struct by_utid {
    bool operator()(const state_t* a, const state_t* b) const noexcept { return a->utid < b->utid; }
};
using group_t = std::set<const state_t*, by_utid>;

std::int32_t linux_id(const state_t& task) { return static_cast<std::int32_t>(task.tid); }

/// The task at the end of the leader links (null when a link is missing),
/// and whether some task on the way has Linux id 0.
struct chain_end_t {
    const state_t* top = nullptr;
    bool zero = false;
};

// The walk ends at a task that links to itself. A null link or a loop through several tasks leaves
// top null, while zero still covers every task visited, the starting one included.
chain_end_t follow_chain(const state_t& task) {
    chain_end_t result;
    std::set<const state_t*> seen;
    const state_t* current = &task;
    while (current != nullptr && seen.insert(current).second) {
        result.zero = result.zero || linux_id(*current) == 0;
        if (current->process_thread == current) {
            result.top = current;
            return result;
        }
        current = current->process_thread;
    }
    return result;
}

std::string file_name(const analysis::executable_path_t* path) {
    if (path == nullptr) {
        return {};
    }
    // substr throws when the offset is beyond the end, so it is clamped: "/usr/bin/ls" with offset
    // 9 gives "ls", an offset past the end gives an empty string.
    return std::string(
        path->path.substr(std::min<std::size_t>(static_cast<std::size_t>(path->name_offset), path->path.size())));
}

std::int64_t start_of(const state_t& task) {
    return task.fork_timestamp ? std::min(task.first_seen_timestamp, *task.fork_timestamp) : task.first_seen_timestamp;
}

// Without an exit the thread counts as open-ended. With one, the later time wins: exit 900 and
// last seen 950 give 950.
std::int64_t end_of(const state_t& task) {
    return task.exit_timestamp ? std::max(task.last_seen_timestamp, *task.exit_timestamp)
                               : std::numeric_limits<std::int64_t>::max();
}

std::string thread_name(const state_t& task) {
    if (!task.name.empty()) {
        return task.name;
    }
    if (task.process_thread == &task) {
        return linux_id(task) == 0 ? std::string("<kernel>") : file_name(task.executable_path);
    }
    return {};
}

// The executable at the top of the chain names the process; chains that touch id 0, or have no top
// or executable, fall back to the leader's thread name.
std::string process_name(const state_t& leader) {
    const chain_end_t chain = follow_chain(leader);
    if (linux_id(leader) != 0 && !chain.zero && chain.top != nullptr && chain.top->executable_path != nullptr) {
        return file_name(chain.top->executable_path);
    }
    return thread_name(leader);
}

void add_thread(analysis::generic_process_model_t& model, unique_process_id_t upid, const state_t& task,
                bool is_kernel, bool is_idle) {
    model.add_thread(upid, task.utid, linux_id(task), is_kernel, is_idle, !task.referenced, thread_name(task),
                     start_of(task), end_of(task), task.has_own_events);
}

}  // namespace

void build_generic_process_model(const std::map<unique_thread_id_t, state_t>& tasks,
                                 pass_two::unique_thread_id_allocator_t& ids, analysis::generic_process_model_t& model) {
    const auto draw = [&ids] { return static_cast<unique_process_id_t>(static_cast<std::uint64_t>(ids.allocate())); };

    // 1. Grouping, by leader.
    std::map<const state_t*, group_t, by_utid> groups;
    struct vm_tasks_t {
        const state_t* kernel = nullptr;
        const state_t* idle = nullptr;
    };
    std::map<vm_uid_t, vm_tasks_t> machines;
    for (const auto& [utid, task] : tasks) {
        const state_t* leader = task.process_thread != nullptr ? task.process_thread : &task;
        groups[leader].insert(&task);
        // A leader with id 0 serves as both kernel and idle. Otherwise a task with id 0 becomes
        // idle beside its leader, and a leader that merely reaches id 0 is kept as kernel only
        // while no idle task is known.
        if (follow_chain(*leader).zero) {
            vm_tasks_t& vm = machines[task.vmuid];
            if (linux_id(*leader) == 0) {
                vm.kernel = leader;
                vm.idle = leader;
            } else if (linux_id(task) == 0) {
                vm.kernel = leader;
                vm.idle = &task;
            } else if (vm.idle == nullptr) {
                vm.kernel = leader;
            }
        }
    }

    // 2. The kernel and idle pseudo-processes of each machine.
    for (const auto& [vm, pair] : machines) {
        const state_t* kernel = pair.kernel;
        const state_t* idle = pair.idle;
        if (kernel != nullptr) {
            const unique_process_id_t upid = draw();
            model.add_process(upid, static_cast<std::uint64_t>(vm), static_cast<std::uint32_t>(-1), std::nullopt,
                              "kernel");
            // When both roles fall on one task, it is listed under the idle process only. Leader 0
            // with threads 0 and 2 gives kernel thread 2 and idle thread 0.
            if (idle == nullptr || idle->utid != kernel->utid) {
                add_thread(model, upid, *kernel, true, false);
            }
            const auto it = groups.find(kernel);
            CORLITH_CHECK(it != groups.end());
            for (const state_t* task : it->second) {
                if (task != kernel && task != idle) {
                    add_thread(model, upid, *task, true, false);
                }
            }
            // Erasing the group keeps step 3 from adding the same threads again as an ordinary
            // process.
            groups.erase(it);
        }
        if (idle != nullptr) {
            const unique_process_id_t upid = draw();
            model.add_process(upid, static_cast<std::uint64_t>(vm), 0, std::nullopt, "idle");
            model.add_thread(upid, idle->utid, 0, false, true, false, "idle", start_of(*idle), end_of(*idle), true);
        }
    }

    // 3. One process per remaining group.
    std::unordered_map<unique_thread_id_t, unique_process_id_t> thread_to_process;
    for (const auto& [leader, group] : groups) {
        std::optional<unique_process_id_t> parent;
        if (leader->parent_thread != nullptr) {
            const auto found = thread_to_process.find(leader->parent_thread->utid);
            if (found != thread_to_process.end()) {
                parent = found->second;
            } else {
                // The parent's group may come later in utid order, so its id is reserved now. If
                // leader 10 has parent thread 20 and draws 7, the group led by 20 finds 7 below
                // and uses it.
                parent = draw();
                const bool inserted = thread_to_process.emplace(leader->parent_thread->utid, *parent).second;
                CORLITH_CHECK(inserted);
            }
        }
        // Groups are created together with their first insert, so begin() is valid here.
        const state_t* first = *group.begin();
        std::optional<unique_process_id_t> upid;
        if (first->process_thread != nullptr) {
            const auto found = thread_to_process.find(first->process_thread->utid);
            if (found != thread_to_process.end()) {
                upid = found->second;
            }
        }
        if (!upid) {
            upid = draw();
        }
        model.add_process(*upid, static_cast<std::uint64_t>(leader->vmuid),
                          static_cast<std::uint32_t>(linux_id(*leader)), parent, process_name(*leader));
        for (const state_t* task : group) {
            add_thread(model, *upid, *task, follow_chain(*task).zero, linux_id(*task) == 0);
            thread_to_process.emplace(task->utid, *upid);
        }
    }
}

analysis::generic_process_model_t write_applications_xml(const std::map<unique_thread_id_t, state_t>& tasks,
                                                         pass_two::unique_thread_id_allocator_t& ids,
                                                         const std::filesystem::path& db_directory) {
    analysis::generic_process_model_t model;
    build_generic_process_model(tasks, ids, model);
    tinyxml2::XMLDocument document;
    analysis::db::write::build_applications_xml(document, model);
    analysis::db::write::save_applications_xml(document, db_directory);
    // The returned model carries the same process ids as the saved file; building again would draw
    // new ones.
    return model;
}

}  // namespace corlith::jubrelformat::capture
