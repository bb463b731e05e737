/*
 * Replaces the global allocation functions with ones that use malloc and free and keep two figures
 * while a counter has switched counting on. The figures and flags are globals shared by the whole
 * program, so only one counter may live at a time; it merely flips the flag that its scope
 * selects.
 */
#include "modules/core/testsupport/allocation_counter/allocation_counter.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace corlith::testsupport {
namespace {

std::atomic<bool> counter_alive{false};
std::atomic<bool> counting_every_thread{false};
// Constant-initialised, so reading it needs no thread-local set-up (which
// could itself allocate) inside the allocation functions.
thread_local bool counting_this_thread = false;
std::atomic<std::size_t> allocations_counted{0};
std::atomic<std::size_t> largest_counted{0};

void* allocate(std::size_t size) {
    if (counting_every_thread.load(std::memory_order_relaxed) || counting_this_thread) {
        allocations_counted.fetch_add(1, std::memory_order_relaxed);
        std::size_t seen = largest_counted.load(std::memory_order_relaxed);
        // A failed exchange reloads the value seen, so the loop ends once this size is stored or
        // another thread has stored one at least as large.
        while (size > seen && !largest_counted.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
        }
    }
    // malloc(0) may return null, which would look like a failure; the figures still record size 0.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

allocation_counter_t::allocation_counter_t(allocation_scope_t scope) : scope_(scope) {
    // The exchange tests and claims in one step, so two threads cannot both pass.
    if (counter_alive.exchange(true)) {
        std::fputs("allocation_counter_t: a second counter while one is alive\n", stderr);
        std::abort();
    }
    start();
}

allocation_counter_t::~allocation_counter_t() {
    // Counting stops before the claim is released, so this cannot switch off a successor's
    // counting.
    stop();
    counter_alive = false;
}

void allocation_counter_t::start() {
    allocations_counted = 0;
    largest_counted = 0;
    set_counting(true);
}

void allocation_counter_t::stop() { set_counting(false); }

void allocation_counter_t::set_counting(bool on) {
    if (scope_ == allocation_scope_t::every_thread) {
        counting_every_thread = on;
    } else {
        counting_this_thread = on;
    }
}

void allocation_counter_t::restart() {
    stop();
    start();
}

std::size_t allocation_counter_t::allocations() const { return allocations_counted.load(); }

std::size_t allocation_counter_t::largest() const { return largest_counted.load(); }

}  // namespace corlith::testsupport

void* operator new(std::size_t size) { return corlith::testsupport::allocate(size); }
void* operator new[](std::size_t size) { return corlith::testsupport::allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
