/*
 * Rebuilds the threads and processes of a Linux capture from task events such as forks, exits,
 * renames and mappings. A handler first resolves the tid to a state, creating or replacing the
 * state where needed, then changes that state or the process it links to. States live in a map
 * keyed by utid, while a second map leads from a tid to the newest state that holds it. Kernel
 * threads link to the idle state, which the constructor creates first. Events must reach a state
 * in time order, and broken invariants raise assertion failures.
 */
#include "jubrelformat/pass_two/linux_task_state_tracker/linux_task_state_tracker.h"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/logging/log.h"
#include "jubrelformat/pass_two/executable_path_interning/executable_path_interning.h"

namespace corlith::jubrelformat::pass_two {

namespace {

using analysis::executable_path_id_t;
using analysis::executable_path_t;

/// Names this long are the kernel's cut-off command names (15 characters
/// and a terminator), so they may be the tail of a longer real name.
constexpr std::size_t truncated_comm_length = 15;
// The last 15 characters of the 17-character zygote placeholder name, so that ends_with accepts
// both the whole name and one cut down to its tail.
constexpr std::string_view pre_initialized_tail = "re-initialized>";
constexpr std::int64_t tid_reuse_delay = exited_tid_lifetime;

// True for a path that is a bare name, such as "com.example.app". Ids up to anon are ruled out, so
// the low builtin ids do not count even if their base name starts at offset zero.
bool is_interned_without_directory(const executable_path_t& path) noexcept {
    return (static_cast<std::int64_t>(path.id) > static_cast<std::int64_t>(executable_path_id_t::anon)) &&
           (path.name_offset == 0);
}

const executable_path_t& kernel_path() noexcept {
    return *analysis::builtin_executable_path(executable_path_id_t::kernel);
}

// For messages put together at run time, such as those that print the thread; fixed texts go
// through CORLITH_FAIL instead.
[[noreturn]] void fail(const std::string& message, const source_location_t& location) {
    throw_assertion_failure(message.c_str(), location);
}

std::string print_executable(const executable_path_t& path) {
    executable_path_view_t view;
    view.record = &path;
    std::ostringstream out;
    capture::print_executable_model(out, view);
    return out.str();
}

/// Notices a walk along links that has come round to a state it passed
/// before (Brent's method: remember the state at every power-of-two step),
/// without allocating; process links are normally one or two steps long.
class loop_guard_t {
public:
    // Call once per state visited. For the links A, B, C, B, C the checkpoint becomes A at the
    // first call and C at the third, and the fifth call meets C again and returns true. The
    // doubling limit matters because the loop need not contain the first state: the checkpoint has
    // to move into the loop before it can be met. Null must not be passed, since it equals the
    // initial checkpoint.
    bool seen_again(const void* state) noexcept {
        if (state == checkpoint_) {
            return true;
        }
        if (++steps_ == limit_) {
            checkpoint_ = state;
            limit_ *= 2;
            steps_ = 0;
        }
        return false;
    }

private:
    const void* checkpoint_ = nullptr;
    std::size_t steps_ = 0;
    std::size_t limit_ = 1;
};

}  // namespace

// The printers' view.

unique_thread_id_t thread_state_view_t::unique_thread_id() const noexcept { return state_.utid; }
vm_uid_t thread_state_view_t::vmuid() const noexcept { return state_.vmuid; }
std::uint32_t thread_state_view_t::tid() const noexcept { return static_cast<std::uint32_t>(state_.tid); }
std::string_view thread_state_view_t::own_name() const noexcept { return state_.name; }
const capture::thread_record_view_t* thread_state_view_t::process() const noexcept {
    return (state_.process_thread != nullptr) ? &state_.process_thread->view() : nullptr;
}
// Refills one member on each call, so the returned pointer lives no longer than this view, and a
// later call overwrites what an earlier one returned.
const capture::executable_record_view_t* thread_state_view_t::executable() const noexcept {
    if (state_.executable_path == nullptr) {
        return nullptr;
    }
    executable_.record = state_.executable_path;
    return &executable_;
}

std::string print_thread(const linux_thread_state_t& state) {
    std::ostringstream out;
    capture::print_thread_model(out, state.view());
    return out.str();
}

// Thread states.

linux_thread_state_t::linux_thread_state_t(std::int64_t timestamp, unique_thread_id_t utid_, vm_uid_t vmuid_,
                                           thread_id_t tid_)
    : first_seen_timestamp(timestamp), last_seen_timestamp(timestamp), utid(utid_), vmuid(vmuid_), tid(tid_) {}

// A state counts as kernel when its process links lead to tid 0; the idle state itself does too. A
// missing link, a process that links to itself, or a loop ends the walk with false.
bool linux_thread_state_t::is_kernel() const noexcept {
    loop_guard_t guard;
    for (const linux_thread_state_t* n = this; n != nullptr; n = n->process_thread) {
        // Must come before the self-link test below, because the idle state also links to itself
        // and would otherwise be reported as an ordinary process.
        if (n->tid == thread_id_t::idle_or_invalid) {
            return true;
        }
        if ((n->process_thread == n) || guard.seen_again(n)) {
            return false;
        }
    }
    return false;
}

// Follows the process links to the state that links to itself. Returns null when the chain ends in
// an unlinked state or runs in a loop, so callers must handle a thread whose process is still
// unknown.
linux_thread_state_t* linux_thread_state_t::find_process() const noexcept {
    loop_guard_t guard;
    for (const linux_thread_state_t* n = this; n != nullptr; n = n->process_thread) {
        if (n->process_thread == n) {
            return const_cast<linux_thread_state_t*>(n);
        }
        if (guard.seen_again(n)) {
            return nullptr;
        }
    }
    return nullptr;
}

// Falls back to the executable's base name for process threads alone; an unnamed secondary thread
// yields an empty string instead of borrowing its process's name.
std::string linux_thread_state_t::display_name() const {
    if (!name.empty()) {
        return name;
    }
    if (!is_process_thread()) {
        return {};
    }
    const executable_path_t* path = is_kernel() ? &kernel_path() : executable_path;
    return (path != nullptr) ? std::string(executable_base_name(*path)) : std::string{};
}

// Keeps the last seen time from going backwards. An equal timestamp is accepted, since several
// events may carry the same time and one event may touch the same state more than once.
void linux_thread_state_t::advance_last_seen(std::int64_t timestamp) {
    if (timestamp < last_seen_timestamp) {
        fail("timestamp >= last_seen_timestamp (thread " + print_thread(*this) + ")", CORLITH_SOURCE_LOCATION);
    }
    last_seen_timestamp = timestamp;
}

// Keeps links short: the target is either this state, a process thread, or a kernel thread whose
// own link is copied. The idle state may link to nothing but itself, as is_kernel relies on tid 0
// ending the chain.
void linux_thread_state_t::set_process_thread(linux_thread_state_t& process) {
    if ((&process != this) && (tid == thread_id_t::idle_or_invalid)) {
        CORLITH_FAIL("(tid != thread_id_t::idle_or_invalid) || (&process_thread == this)");
    }
    if ((&process == this) || process.is_process_thread()) {
        process_thread = &process;
        return;
    }
    if (!process.is_kernel()) {
        CORLITH_FAIL(
            "process_thread.is_process_thread() || (&process_thread == this) || process_thread.is_kernel()");
    }
    // The target is a kernel thread, not a process. If tid 2 links to idle and a thread is
    // reported with pid 2, that thread is linked to idle, not to tid 2.
    process_thread = process.process_thread;
}

// Mappings are kept on the process thread, so callers pass through process_thread first. An empty
// mapping returns before executable_settled is set and so does not use up the one comparison made
// after a rename.
void linux_thread_state_t::add_executable_mapping(std::uint64_t file_offset, std::uint64_t start, std::uint64_t size,
                                                  const executable_path_t& path) {
    if (!is_process_thread()) {
        fail("is_process_thread() (thread " + print_thread(*this) + ")", CORLITH_SOURCE_LOCATION);
    }
    if (size == 0) {
        return;
    }
    // After an exec the first mapping of a file named like the new command
    // is the new executable; what was mapped before it belonged to the loader.
    if (!executable_settled && !name.empty()) {
        const std::string_view base = executable_base_name(path);
        // Compares the front of the base name, unlike the ends_with tests elsewhere: a command
        // name cut after its start still matches the file it was started from.
        if ((base.size() >= name.size()) && base.starts_with(name)) {
            mappings.clear();
            assign_executable_path(&path);
        }
    }
    // Has to follow assign_executable_path, which may clear the flag when it completes the name.
    // Set here, whether or not the file matched, it makes later mappings add to the list without
    // clearing it.
    executable_settled = true;
    analysis::db::write::insert_memory_mapping(mappings, file_offset, start, size, path);
}

// Stores the path and, if the name looks like a cut-off or placeholder form, replaces the name
// with the path's base name. Null clears the executable and is accepted for a kernel state that is
// its own process; a real path on a kernel state fails.
void linux_thread_state_t::assign_executable_path(const executable_path_t* path) {
    // Checked before the process test, because kernel threads other than idle are not process
    // threads either and would otherwise fail with the less telling message.
    if ((path != nullptr) && is_kernel()) {
        fail("Kernel thread " + print_thread(*this) + " received executable path " + print_executable(*path),
             CORLITH_SOURCE_LOCATION);
    }
    if (!is_process_thread()) {
        CORLITH_FAIL("cannot assign executable path to non-process thread");
    }
    executable_path = path;
    if ((path == nullptr) || name.empty()) {
        return;
    }
    const std::size_t n = name.size();
    // A short name was not cut off, so it is left as reported unless the path is a bare name
    // without a directory.
    if ((n < truncated_comm_length) && !is_interned_without_directory(*path)) {
        return;
    }
    const std::string_view base = executable_base_name(*path);
    // With the name "droid.launcher3", which is 15 characters long, and the base name
    // "com.android.launcher3", the first test holds and the name grows to the full 21 characters.
    if (((base.size() >= n) && base.ends_with(name)) ||
        ((n >= truncated_comm_length) && std::string_view(name).ends_with(pre_initialized_tail))) {
        name = std::string(base);
        // The name has changed, so the next mapping may again be compared with it.
        executable_settled = false;
    }
}

// Picks the fullest name available, then resets what an exec invalidates. The process's executable
// can complete a cut-off name; failing that, the new name is taken as given, and a process leaving
// the placeholder name also gets it as its executable.
void linux_thread_state_t::rename_thread(std::string new_name, bool is_exec, executable_path_pool_t& pool) {
    bool named_from_path = false;
    if (const linux_thread_state_t* process = find_process()) {
        const executable_path_t* path = process->is_kernel() ? &kernel_path() : process->executable_path;
        if ((path != nullptr) && (is_interned_without_directory(*path) || (new_name.size() >= truncated_comm_length))) {
            const std::string_view base = executable_base_name(*path);
            // An empty new name takes the whole base name, but it gets this far only for bare-name
            // paths, because its length is below the cut-off length.
            if ((base.size() >= new_name.size()) && (new_name.empty() || base.ends_with(new_name))) {
                name = std::string(base);
                named_from_path = true;
            }
        }
    }
    if (!named_from_path) {
        // An Android app process forks from the zygote under a placeholder
        // name; its real name is the only executable it will ever get.
        if ((name.size() >= truncated_comm_length) && std::string_view(name).ends_with(pre_initialized_tail)) {
            // Tests the old name and interns a copy of the new one, so both must happen before the
            // move below replaces the name.
            executable_path = intern_executable_path(pool, std::string(new_name), nullptr, false);
        }
        name = std::move(new_name);
    }
    if (is_exec) {
        if (!is_process_thread()) {
            fail("is_process_thread() (thread " + print_thread(*this) + ")", CORLITH_SOURCE_LOCATION);
        }
        // The address space is replaced by an exec. Clearing the executable as well leaves it to
        // the next mappings or properties to supply the new one.
        mappings.clear();
        executable_path = nullptr;
    }
    // Done for plain renames too: the first non-empty mapping after any rename is compared with
    // the name.
    executable_settled = false;
}

// Records the fork time and, given a creator, the ancestry. With inherit set, the child also takes
// over name, executable and mappings where they apply. Only a process thread gets a parent link; a
// secondary thread reaches its ancestry through its process.
void linux_thread_state_t::record_fork(std::int64_t timestamp, linux_thread_state_t* creator, bool inherit) {
    advance_last_seen(timestamp);
    fork_timestamp = timestamp;
    if (creator == nullptr) {
        return;
    }
    creator->advance_last_seen(timestamp);
    if (inherit) {
        // A name already known is kept. The fallback to the creator's executable is limited to
        // process threads, as in display_name.
        if (name.empty()) {
            name = creator->name;
            if (name.empty() && creator->is_process_thread()) {
                const executable_path_t* path = creator->is_kernel() ? &kernel_path() : creator->executable_path;
                if (path != nullptr) {
                    name = std::string(executable_base_name(*path));
                }
            }
        }
        if (is_process_thread()) {
            linux_thread_state_t* source = (creator->process_thread != nullptr) ? creator->process_thread : creator;
            // Runs after the name was inherited, so that a cut-off name can be completed from the
            // path. The creator may be a secondary thread, which is why its process is used as the
            // source.
            assign_executable_path(source->executable_path);
            if (source != this) {
                mappings = source->mappings;
            }
            parent_thread = source;
        }
    }
    else if (is_process_thread()) {
        parent_thread = (creator->process_thread != nullptr) ? creator->process_thread : creator;
    }
}

// The tracker.

linux_task_state_tracker_t::linux_task_state_tracker_t(executable_path_pool_t& pool, build_id_t& kernel_build_id,
                                                       std::set<executable_path_id_t>& referenced_executable_ids,
                                                       unique_thread_id_allocator_t& allocator, vm_uid_t vmuid,
                                                       const ds::lnx::kernel_module_mappings_t& kernel_images)
    : pool_(pool),
      kernel_build_id_(kernel_build_id),
      referenced_executable_ids_(referenced_executable_ids),
      allocator_(allocator),
      vmuid_(vmuid) {
    // The idle state has a fixed utid and takes none from the allocator. Starting at timestamp -1
    // lets an event at time 0 advance it.
    auto [it, inserted] = utid_to_thread_.try_emplace(utid_idle, -1, utid_idle, vmuid_, thread_id_t::idle_or_invalid);
    if (!inserted) {
        CORLITH_FAIL("entry was not created!");
    }
    tid_to_thread_[0] = &it->second;
    idle_ = &it->second;
    // Must precede the loop below: add_executable_mapping refuses a state that is not its own
    // process.
    idle_->process_thread = idle_;

    for (const ds::lnx::kernel_module_mapping_t& image : kernel_images) {
        const executable_path_t* path = nullptr;
        std::uint64_t file_offset = 0;
        if (!image.module.empty()) {
            path = intern_executable_path(pool_, std::string(image.module), &image.build_id, false);
            if (path == nullptr) {
                continue;
            }
        }
        else {
            const build_id_t& build_id = image.build_id;
            if (!build_id.empty()) {
                // The build id is shared with the caller through a reference. The first nameless
                // image that has one fills it in, and every later one must agree with it, even
                // when it arrives through another tracker given the same reference.
                CORLITH_CHECK(kernel_build_id.empty() || build_id.equals_filtered(kernel_build_id));
                if (kernel_build_id.empty()) {
                    kernel_build_id = build_id;
                }
            }
            path = &kernel_path();
            // The kernel image is mapped at an offset equal to its address, while a named module
            // keeps offset 0.
            file_offset = image.start;
        }
        idle_->add_executable_mapping(file_offset, image.start, image.size, *path);
    }
}

// Looks up the newest state for the tid and returns null if there is none or its exit lies too far
// back. A timestamp before the exit still finds the state.
linux_thread_state_t* linux_task_state_tracker_t::find_thread(std::int64_t timestamp, thread_id_t tid) {
    const auto it = tid_to_thread_.find(static_cast<std::int32_t>(tid));
    if (it == tid_to_thread_.end()) {
        return nullptr;
    }
    linux_thread_state_t& state = *it->second;
    if (state.exit_timestamp) {
        // A negative exit with a non-negative timestamp counts as expired without subtracting, as
        // that difference could overflow a signed 64-bit value. Otherwise the distance decides,
        // and a distance equal to the delay is already too long.
        const std::int64_t exit = *state.exit_timestamp;
        // Up to a second after its exit a tid still names the exited thread
        // (late samples); after that the tid has been reused.
        if (((exit < 0) && (timestamp >= 0)) || (timestamp - exit >= tid_reuse_delay)) {
            return nullptr;
        }
    }
    return &state;
}

// Takes a new utid and makes the tid lead to the new state. A former holder of the tid stays
// reachable by its utid and through pointers, so the utid map must not move its elements. Without
// a pid the process link stays null until a later event supplies one.
linux_thread_state_t& linux_task_state_tracker_t::create_thread(std::int64_t timestamp,
                                                                std::optional<pid_numeric_t> pid, thread_id_t tid) {
    const unique_thread_id_t utid = allocator_.allocate();
    auto [it, inserted] = utid_to_thread_.try_emplace(utid, timestamp, utid, vmuid_, tid);
    if (!inserted) {
        CORLITH_FAIL("entry was not created!");
    }
    linux_thread_state_t& state = it->second;
    tid_to_thread_[static_cast<std::int32_t>(tid)] = &state;
    if (tid == thread_id_t::idle_or_invalid) {
        if (utid != utid_idle) {
            CORLITH_FAIL("utid == unique_thread_id_t::idle");
        }
        state.set_process_thread(state);
        return state;
    }
    if ((utid < utid_first_valid) || (utid > utid_last_valid)) {
        CORLITH_FAIL("(utid >= unique_thread_id_t::first_valid) && (utid <= unique_thread_id_t::last_valid)");
    }
    if (pid) {
        if (*pid == static_cast<pid_numeric_t>(tid)) {
            state.set_process_thread(state);
        }
        else {
            // Goes one level deep at most, because the nested call passes a tid equal to the pid
            // and such a state links to itself. Pid 0 resolves to the idle state.
            state.set_process_thread(get_or_create_thread(timestamp, pid, thread_id_t{static_cast<std::int32_t>(*pid)}));
        }
    }
    return state;
}

// The entry point for nearly every event. It reuses the live state, replaces it when a linked user
// thread shows up under another non-zero pid, or brings its process link up to date. The state's
// last seen time then advances, so an older timestamp fails.
linux_thread_state_t& linux_task_state_tracker_t::get_or_create_thread(std::int64_t timestamp,
                                                                       std::optional<pid_numeric_t> pid,
                                                                       thread_id_t tid) {
    // Whatever pid was reported with tid 0 is dropped, so the idle state cannot be linked to
    // another process.
    if (tid == thread_id_t::idle_or_invalid) {
        pid = 0;
    }
    linux_thread_state_t* t = find_thread(timestamp, tid);
    if (t == nullptr) {
        t = &create_thread(timestamp, pid, tid);
    }
    else if (!t->is_kernel() && pid && (*pid != 0) && (t->process_thread != nullptr) &&
             (static_cast<pid_numeric_t>(t->process_thread->tid) != *pid)) {
        CORLITH_LOG(warn) << "Thread " << print_thread(*t) << " has changed pid from "
                          << static_cast<pid_numeric_t>(t->process_thread->tid) << " to " << *pid;
        // No exit event was seen for the old thread, so the last time it was seen stands in for
        // its exit.
        t->exit_timestamp = t->last_seen_timestamp;
        t = &create_thread(timestamp, pid, tid);
    }
    else if ((tid != thread_id_t::idle_or_invalid) && pid) {
        linux_thread_state_t& q = (*pid == static_cast<pid_numeric_t>(tid))
                                      ? *t
                                      : get_or_create_thread(timestamp, pid, thread_id_t{static_cast<std::int32_t>(*pid)});
        // A link to a user process is accepted; a link to the kernel is more restricted. It is
        // made when no link exists or when the state is a user process without an executable. So
        // pid 0 turns a bare process into a kernel thread but leaves one with a known executable
        // alone. A kernel thread reported with a pid equal to its own tid also stays as it is.
        if ((t->process_thread == nullptr) || !q.is_kernel() ||
            (t->is_process_thread() && !t->is_kernel() && (t->executable_path == nullptr))) {
            t->set_process_thread(q);
        }
    }
    t->advance_last_seen(timestamp);
    return *t;
}

// The two special ids are returned without a lookup. An unknown utid fails, and a thread whose
// process is not known stands for itself.
unique_thread_id_t linux_task_state_tracker_t::get_process_utid(unique_thread_id_t utid) const {
    if ((utid == utid_idle) || (utid == utid_system_wide)) {
        return utid;
    }
    const auto it = utid_to_thread_.find(utid);
    if (it == utid_to_thread_.end()) {
        CORLITH_FAIL("it != utid_to_thread.end()");
    }
    const linux_thread_state_t* process = it->second.process_thread;
    return (process != nullptr) ? process->utid : utid;
}

// Marks the thread, its process and all their fork ancestors as referenced. The timestamp must not
// lie before the last seen time of any state newly marked. States already marked are not advanced
// again.
void linux_task_state_tracker_t::touch_thread(std::int64_t timestamp, linux_thread_state_t& state) {
    if (state.referenced) {
        // The common case, once per event of a thread seen before: nothing
        // to mark, and no worklist to make.
        return;
    }
    // A worklist instead of recursion: fork chains in a capture can be as
    // long as the capture wants them to be.
    std::vector<linux_thread_state_t*> work{&state};
    while (!work.empty()) {
        linux_thread_state_t* n = work.back();
        work.pop_back();
        // Parents are followed in place and only processes go on the worklist. Stopping at marked
        // states bounds the work to one visit per state and also ends it if links form a loop.
        for (; (n != nullptr) && !n->referenced; n = n->parent_thread) {
            n->referenced = true;
            n->advance_last_seen(timestamp);
            if ((n->process_thread != nullptr) && !n->process_thread->referenced) {
                work.push_back(n->process_thread);
            }
        }
    }
}

// Finds or creates the child and records who created it. For a new process the creator is the
// reported parent; for a new thread it is the thread's own process, so names are inherited from
// there.
linux_thread_state_t& linux_task_state_tracker_t::fork_thread(std::int64_t timestamp,
                                                              const std::optional<task_id_t>& parent,
                                                              const task_id_t& child, bool inherit) {
    if (!child.pid) {
        CORLITH_FAIL("!!task_id.pid");
    }
    const pid_numeric_t child_pid = *child.pid;
    linux_thread_state_t* parent_state = parent ? &get_or_create_thread(timestamp, *parent) : nullptr;
    if ((child_pid == 1) && (parent_state != nullptr) && parent_state->is_kernel()) {
        parent_state = nullptr;
    }
    linux_thread_state_t* creator = nullptr;
    if (child_pid == static_cast<pid_numeric_t>(child.tid)) {
        if (!parent) {
            linux_thread_state_t& state = get_or_create_thread(timestamp, child.pid, child.tid);
            state.record_fork(timestamp, nullptr, inherit);
            return state;
        }
        creator = &get_or_create_thread(timestamp, *parent);
    }
    else {
        creator = &get_or_create_thread(timestamp, child.pid, thread_id_t{static_cast<std::int32_t>(child_pid)});
        // The process itself may be seen here for the first time, so the reported parent is
        // recorded as its ancestor. This is skipped when the parent belongs to the same process,
        // since that describes a thread being started, not the process.
        if ((parent_state != nullptr) && (parent_state != creator) && (creator->parent_thread == nullptr) &&
            (parent_state->process_thread != creator)) {
            creator->record_fork(timestamp, parent_state, false);
        }
    }
    // Children of kernel threads become kernel threads: pid 0 makes the lookup below link them to
    // the idle state, whatever pid was reported.
    const pid_numeric_t pid = creator->is_kernel() ? 0 : child_pid;
    linux_thread_state_t& state = get_or_create_thread(timestamp, pid, child.tid);
    state.record_fork(timestamp, creator, inherit);
    return state;
}

void linux_task_state_tracker_t::on_fork(std::int64_t timestamp, const std::optional<task_id_t>& parent,
                                         const task_id_t& child) {
    fork_thread(timestamp, parent, child, true);
}

// The state is kept after its exit, and its tid still leads to it for the time find_thread allows.
void linux_task_state_tracker_t::on_exit(std::int64_t timestamp, const task_id_t& task) {
    linux_thread_state_t& state = get_or_create_thread(timestamp, task);
    state.advance_last_seen(timestamp);
    state.exit_timestamp = timestamp;
}

void linux_task_state_tracker_t::on_rename(std::int64_t timestamp, const task_id_t& task, std::string new_name,
                                           bool is_exec) {
    linux_thread_state_t& state = get_or_create_thread(timestamp, task);
    // A kernel thread that execs becomes a process. Linking it to itself first is required,
    // because rename_thread rejects an exec on a thread that is not its own process.
    if (is_exec && state.is_kernel()) {
        state.set_process_thread(state);
    }
    state.rename_thread(std::move(new_name), is_exec, pool_);
}

void linux_task_state_tracker_t::on_mmap(std::int64_t timestamp, const task_id_t& task, std::uint64_t file_offset,
                                         std::uint64_t start, std::uint64_t length, std::string path,
                                         const build_id_t* build_id) {
    linux_thread_state_t& state = get_or_create_thread(timestamp, task);
    const executable_path_t* interned = intern_executable_path(pool_, path, build_id, false);
    // Returning here comes before the link test, so a path that yields no entry is ignored even
    // for a thread without a known process.
    if (interned == nullptr) {
        return;
    }
    if (state.process_thread == nullptr) {
        CORLITH_FAIL("mmap without pid");
    }
    state.process_thread->add_executable_mapping(file_offset, start, length, *interned);
}

// Parses the text one executable mapping at a time, with rest moving past what was read. Entries
// are added to the process of the given state, and the missing-process failure arises only once
// there is a mapping to add.
void linux_task_state_tracker_t::apply_maps(std::int64_t /*timestamp*/, linux_thread_state_t& state,
                                            std::string_view maps, const boost::regex& maps_pattern) {
    std::string_view rest = maps;
    while (const std::optional<capture::executable_mapping_t> mapping =
               capture::next_executable_mapping(&maps_pattern, rest)) {
        rest = mapping->rest;
        // A line whose end lies before its start names no memory.
        if (mapping->end > mapping->start) {
            const executable_path_t* path = intern_executable_path(pool_, std::string(mapping->path), nullptr, false);
            if (path != nullptr) {
                if (state.process_thread == nullptr) {
                    CORLITH_FAIL("mmap without pid");
                }
                state.process_thread->add_executable_mapping(mapping->offset, mapping->start,
                                                             mapping->end - mapping->start, *path);
            }
        }
        if (rest.empty()) {
            break;
        }
    }
}

void linux_task_state_tracker_t::on_linux_maps(std::int64_t timestamp, const task_id_t& task, std::string_view maps,
                                               const boost::regex& maps_pattern) {
    linux_thread_state_t& state = get_or_create_thread(timestamp, task);
    apply_maps(timestamp, state, maps, maps_pattern);
}

// Applies a full description of a task: creation, then name, then executable, then mappings. The
// task is not a fork seen live, so nothing is inherited from the parent beyond the ancestry link.
void linux_task_state_tracker_t::on_properties(std::int64_t timestamp, const std::optional<task_id_t>& parent,
                                               const task_id_t& task, std::string name, std::string executable,
                                               std::string_view maps, const boost::regex& maps_pattern) {
    const executable_path_t* path = intern_executable_path(pool_, executable, nullptr, true);
    linux_thread_state_t& state = fork_thread(timestamp, parent, task, false);
    state.rename_thread(std::move(name), false, pool_);

    if ((path != nullptr) && (path->id != executable_path_id_t::anon)) {
        const pid_numeric_t pid_as_tid = task.pid ? *task.pid : static_cast<pid_numeric_t>(task.tid);
        // A kernel thread's process is the idle state with tid 0, which says nothing about the
        // task, so the described pid or tid is used in that case.
        const pid_numeric_t process_tid = ((state.process_thread != nullptr) &&
                                           (state.process_thread->tid != thread_id_t::idle_or_invalid))
                                              ? static_cast<pid_numeric_t>(state.process_thread->tid)
                                              : pid_as_tid;
        if (process_tid != 0) {
            const thread_id_t f{static_cast<std::int32_t>(process_tid)};
            linux_thread_state_t* new_process_thread = nullptr;
            switch (path->id) {
                case executable_path_id_t::invalid: CORLITH_FAIL("invalid is not a valid executable_path id");
                case executable_path_id_t::idle: CORLITH_FAIL("pid_tid == thread_id_t::idle_or_invalid");
                case executable_path_id_t::none:
                case executable_path_id_t::kernel: {
                    // The description names no user executable. A thread already known as kernel,
                    // or whose process has an executable, keeps its links; the description does
                    // not override them.
                    linux_thread_state_t* found = find_thread(timestamp, f);
                    const linux_thread_state_t* found_process = (found != nullptr) ? found->find_process() : nullptr;
                    if ((found_process != nullptr) &&
                        (found->is_kernel() || (found_process->executable_path != nullptr))) {
                        found->advance_last_seen(timestamp);
                        new_process_thread = found;
                    }
                    else {
                        // Pid 0 asks for a kernel thread. An existing process without an
                        // executable is relinked to the idle state by the last condition in
                        // get_or_create_thread.
                        new_process_thread = &get_or_create_thread(timestamp, pid_numeric_t{0}, f);
                    }
                    break;
                }
                default: {
                    new_process_thread = &get_or_create_thread(timestamp, process_tid, f);
                    // Needed before the assignment, which rejects kernel states and secondary
                    // threads; a state so far linked to the idle state becomes a user process
                    // here.
                    new_process_thread->set_process_thread(*new_process_thread);
                    new_process_thread->assign_executable_path(path);
                    break;
                }
            }
            // The state returned by fork_thread and the process found here were resolved
            // separately, so they must agree: the same state for a process, linked to it for a
            // thread, or both kernel.
            const bool same = pid_as_tid == static_cast<pid_numeric_t>(task.tid);
            if (!((same && (&state == new_process_thread)) ||
                  (!same && (state.get_process_thread() == new_process_thread)) ||
                  (state.is_kernel() && new_process_thread->is_kernel()))) {
                CORLITH_FAIL(
                    "((pid_numeric_t(pid_as_tid) == pid_numeric_t(task_id.tid)) && (&result == &new_process_thread)) "
                    "|| ((pid_numeric_t(pid_as_tid) != pid_numeric_t(task_id.tid)) && (result.get_process_thread() "
                    "== &new_process_thread)) || (result.is_kernel() && new_process_thread.is_kernel())");
            }
        }
    }
    // Comes last, so that the mappings go to the process the steps above have settled on.
    if (!maps.empty()) {
        apply_maps(timestamp, state, maps, maps_pattern);
    }
}

}  // namespace corlith::jubrelformat::pass_two
