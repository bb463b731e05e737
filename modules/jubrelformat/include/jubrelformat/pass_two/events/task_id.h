#pragma once

// The ids of Linux tasks as the kernel reports them, and the unique thread
// ids the database uses for them.

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>

#include "core/types/strong_ids.h"

namespace corlith::jubrelformat::pass_two {

/// A Linux thread id as the kernel reports it; 0 is the idle task (or no
/// task at all).
enum class thread_id_t : std::int32_t {
    idle_or_invalid = 0,
};

/// The numeric form of a process id (a process id is the thread id of the
/// process's main thread).
using pid_numeric_t = std::uint32_t;

/// The special values of the capture-wide thread ids that the tracker hands
/// out: 0 is the idle task, all bits set stands for the whole system and is
/// never given to a thread.
inline constexpr unique_thread_id_t utid_idle{0};
inline constexpr unique_thread_id_t utid_first_valid{1};
inline constexpr unique_thread_id_t utid_last_valid{std::numeric_limits<std::uint64_t>::max() - 1};
inline constexpr unique_thread_id_t utid_system_wide{std::numeric_limits<std::uint64_t>::max()};

/// The counter of the next unique thread id; pass one starts it and pass two
/// continues it, so ids never repeat within a capture.
class unique_thread_id_allocator_t {
public:
    explicit unique_thread_id_allocator_t(std::uint64_t next = 1) noexcept : next_(next) {}

    [[nodiscard]] unique_thread_id_t peek() const noexcept { return unique_thread_id_t{next_}; }
    /// The current value; the counter moves on by one.
    unique_thread_id_t allocate() noexcept { return unique_thread_id_t{next_++}; }

private:
    std::uint64_t next_;
};

/// A task as the operating system names it.
struct task_id_t {
    std::optional<pid_numeric_t> pid;
    thread_id_t tid = thread_id_t::idle_or_invalid;

    /// From the pid and tid fields of a perf record: a negative pid or tid
    /// gives the idle task (pid 0, tid 0); a tid of 0 takes the pid.
    [[nodiscard]] static task_id_t from_perf(std::int32_t pid, std::int32_t tid) noexcept {
        if (pid < 0 || tid < 0) {
            return task_id_t{pid_numeric_t{0}, thread_id_t::idle_or_invalid};
        }
        return task_id_t{static_cast<pid_numeric_t>(pid), thread_id_t{tid == 0 ? pid : tid}};
    }

    friend bool operator==(const task_id_t&, const task_id_t&) = default;
};

std::ostream& operator<<(std::ostream& out, thread_id_t tid);
/// "{pid=<n|none>, tid=<n>}"
std::ostream& operator<<(std::ostream& out, const task_id_t& task);

}  // namespace corlith::jubrelformat::pass_two
