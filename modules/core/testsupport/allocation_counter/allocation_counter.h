#pragma once

// Counting a test program's allocations. A program that links this library
// has its global operator new and new[] (and the matching deletes) replaced
// by ones that serve every request from malloc and count the requests made
// while an allocation_counter_t is counting. Link it only into a test program
// of its own: the replacement applies to the whole program.

#include <cstddef>

namespace corlith::testsupport {

/// Whose requests a counter counts.
enum class allocation_scope_t {
    /// Those of every thread of the program.
    every_thread,
    /// Only those of the thread that made the counter.
    this_thread,
};

/// Counts the requests made through the global operator new and new[] from
/// its construction until stop() or its end: how many, and the largest size
/// asked for. One counter at a time: making a second while one is alive
/// aborts the program. A this_thread counter must be stopped and ended on the
/// thread that made it.
class allocation_counter_t {
public:
    explicit allocation_counter_t(allocation_scope_t scope = allocation_scope_t::every_thread);
    ~allocation_counter_t();
    allocation_counter_t(const allocation_counter_t&) = delete;
    allocation_counter_t& operator=(const allocation_counter_t&) = delete;

    /// Ends the counting; the figures stay as they are.
    void stop();
    /// Counts again, from nothing.
    void restart();
    /// The requests counted so far.
    [[nodiscard]] std::size_t allocations() const;
    /// The largest size among them (0 when there were none).
    [[nodiscard]] std::size_t largest() const;

private:
    void start();
    void set_counting(bool on);

    allocation_scope_t scope_;
};

}  // namespace corlith::testsupport
