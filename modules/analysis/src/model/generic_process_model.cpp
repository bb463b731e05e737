/*
 * Keeps process records in one map, each holding its own threads, with indexes from thread to
 * process, from process id to processes and from parent to children. Adding a process fills the
 * process id and parent indexes; adding a thread needs its process to be present and fills the
 * thread index. Process and thread unique ids share one number space, so each add method checks
 * its new id against the other kind. Lookups answer unknown ids with null, 0 or an empty set,
 * while a broken rule in an add method raises an assertion.
 */
#include "analysis/model/generic_process_model.h"

#include <algorithm>

#include "core/assertion.h"

namespace corlith::analysis {

process_properties_t& generic_process_model_t::add_process(unique_process_id_t upid, std::uint64_t vm_uid,
                                                           std::uint32_t process_id,
                                                           std::optional<unique_process_id_t> parent,
                                                           std::string_view name) {
    process_properties_t record;
    record.vm_uid = vm_uid;
    record.process_id = process_id;
    record.parent = parent;
    record.name = std::string(name);
    const auto [it, inserted] = processes_.try_emplace(upid, std::move(record));
    by_process_id_[process_id].insert(upid);
    // The parent is indexed even when it has no record of its own, so a child can be added before
    // its parent.
    if (parent) {
        children_[*parent].insert(upid);
    }
    if (!inserted) {
        CORLITH_FAIL("inserted");
    }
    // A process may not take the number of a known thread: with thread 2 present, adding process 2
    // fails here.
    if (utid_to_upid_.count(unique_thread_id_t(to_underlying_type(upid))) != 0) {
        CORLITH_FAIL("utid_to_upid.count(unique_thread_id_t(upid)) == 0");
    }
    return it->second;
}

thread_properties_t& generic_process_model_t::add_thread(unique_process_id_t upid, unique_thread_id_t utid,
                                                         std::int32_t thread_id, bool is_kernel, bool is_idle,
                                                         bool is_unobserved, std::string_view name,
                                                         std::int64_t start_timestamp, std::int64_t end_timestamp,
                                                         bool is_active) {
    const auto it = processes_.find(upid);
    if (it == processes_.end()) {
        CORLITH_FAIL("it != processes.end()");
    }
    if (utid_to_upid_.count(utid) != 0) {
        CORLITH_FAIL("utid is not unique");
    }
    utid_to_upid_.emplace(utid, upid);
    if (processes_.count(unique_process_id_t(to_underlying_type(utid))) != 0) {
        CORLITH_FAIL("processes.count(unique_process_id_t(utid)) == 0");
    }

    process_properties_t& process = it->second;
    // The first thread replaces the range outright, because a minimum with the initial start of -1
    // would stay at -1. Later threads widen it: 5 to 9 followed by 2 to 7 gives 2 to 9. This has
    // to run before the new thread is inserted, or the map would not be empty for the first one.
    if (process.threads.empty()) {
        process.start_timestamp = start_timestamp;
        process.end_timestamp = end_timestamp;
    } else {
        process.start_timestamp = std::min(process.start_timestamp, start_timestamp);
        process.end_timestamp = std::max(process.end_timestamp, end_timestamp);
    }
    thread_properties_t record;
    record.thread_id = thread_id;
    record.name = std::string(name);
    record.start_timestamp = start_timestamp;
    record.end_timestamp = end_timestamp;
    record.is_kernel = is_kernel;
    record.is_idle = is_idle;
    record.is_unobserved = is_unobserved;
    record.is_active = is_active;
    const auto [thread, i_inserted] = process.threads.try_emplace(utid, std::move(record));
    if (!i_inserted) {
        CORLITH_FAIL("i_inserted");
    }
    return thread->second;
}

const process_properties_t* generic_process_model_t::find_process(unique_process_id_t upid) const {
    const auto it = processes_.find(upid);
    return it == processes_.end() ? nullptr : &it->second;
}

std::pair<unique_process_id_t, const thread_properties_t*> generic_process_model_t::find_thread(
    unique_thread_id_t utid) const {
    // Goes from the thread to its owner, then to the owner's record and its thread map; a miss at
    // any step gives id 0 with a null pointer.
    const auto owner = utid_to_upid_.find(utid);
    if (owner == utid_to_upid_.end()) {
        return {unique_process_id_t{0}, nullptr};
    }
    const auto process = processes_.find(owner->second);
    if (process == processes_.end()) {
        return {unique_process_id_t{0}, nullptr};
    }
    const auto thread = process->second.threads.find(utid);
    if (thread == process->second.threads.end()) {
        return {unique_process_id_t{0}, nullptr};
    }
    return {owner->second, &thread->second};
}

// Gives 0 for an unknown thread, which reads the same as a process recorded with id 0.
std::uint32_t generic_process_model_t::process_id_of_thread(unique_thread_id_t utid) const {
    const auto owner = utid_to_upid_.find(utid);
    if (owner == utid_to_upid_.end()) {
        return 0;
    }
    const process_properties_t* process = find_process(owner->second);
    return process == nullptr ? 0 : process->process_id;
}

// Several unique ids can share a process id, so the answer is a set, returned as a copy that later
// additions do not change.
std::set<unique_process_id_t> generic_process_model_t::processes_with_process_id(std::uint32_t process_id) const {
    const auto it = by_process_id_.find(process_id);
    return it == by_process_id_.end() ? std::set<unique_process_id_t>{} : it->second;
}

std::set<unique_process_id_t> generic_process_model_t::child_processes(unique_process_id_t upid) const {
    const auto it = children_.find(upid);
    return it == children_.end() ? std::set<unique_process_id_t>{} : it->second;
}

}  // namespace corlith::analysis
