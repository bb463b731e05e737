/*
 * Checks the counter by making requests of known sizes before, during and after counting and
 * comparing both figures. The requests go straight to the global functions, and one helper uses a
 * second thread to tell the two scopes apart.
 */
#include "modules/core/testsupport/allocation_counter/allocation_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <thread>

namespace corlith::testsupport {
namespace {

/// Asks the global allocation functions directly: a new-expression's
/// request may be left out by the compiler.
void allocate_and_free(std::size_t size) { ::operator delete(::operator new(size)); }

// The sizes 16, 300, 24 and 0 are counted, giving 4 requests and a largest of 300; the 5000 before
// and the 9000 after stop() are left out.
TEST(AllocationCounter, CountsTheRequestsWhileCountingAndTheLargest) {
    allocate_and_free(5000);
    allocation_counter_t counter;
    allocate_and_free(16);
    allocate_and_free(300);
    ::operator delete[](::operator new[](24));
    allocate_and_free(0);
    counter.stop();
    allocate_and_free(9000);
    EXPECT_EQ(counter.allocations(), 4U);
    EXPECT_EQ(counter.largest(), 300U);
}

TEST(AllocationCounter, ARestartOrANewCounterStartsFromNothing) {
    {
        allocation_counter_t counter;
        allocate_and_free(64);
        counter.stop();
        allocate_and_free(128);
        counter.restart();
        EXPECT_EQ(counter.allocations(), 0U);
        EXPECT_EQ(counter.largest(), 0U);
        allocate_and_free(32);
        // Counting is still on during the checks above, so this 1 also depends on passing
        // comparisons allocating nothing.
        EXPECT_EQ(counter.allocations(), 1U);
        EXPECT_EQ(counter.largest(), 32U);
    }
    // The block above has ended the first counter; with it still alive this line would abort.
    allocation_counter_t counter;
    EXPECT_EQ(counter.allocations(), 0U);
    EXPECT_EQ(counter.largest(), 0U);
}

TEST(AllocationCounter, AZeroSizeRequestGetsMemoryOfItsOwn) {
    void* first = ::operator new(0);
    void* second = ::operator new(0);
    // Both blocks are held at once, so their addresses must differ.
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first, second);
    ::operator delete(first);
    ::operator delete(second);
}

/// Another thread's request of 1000 bytes and one of 10 on this thread, made
/// while a counter of `scope` counts.
void count_with_another_thread(allocation_scope_t scope, std::size_t& allocations, std::size_t& largest) {
    std::atomic<int> stage{0};
    // Started before the counter exists, so that the allocations of creating a thread are not
    // counted.
    std::thread other([&] {
        while (stage.load() != 1) {
            std::this_thread::yield();
        }
        allocate_and_free(1000);
        stage = 2;
    });
    {
        allocation_counter_t counter(scope);
        stage = 1;
        // Waits until the other thread's request is done, which places it inside the counting.
        while (stage.load() != 2) {
            std::this_thread::yield();
        }
        allocate_and_free(10);
        counter.stop();
        allocations = counter.allocations();
        largest = counter.largest();
    }
    other.join();
}

TEST(AllocationCounter, CountsEveryThreadOrOnlyItsOwn) {
    std::size_t allocations = 0;
    std::size_t largest = 0;
    count_with_another_thread(allocation_scope_t::every_thread, allocations, largest);
    EXPECT_EQ(allocations, 2U);
    EXPECT_EQ(largest, 1000U);

    count_with_another_thread(allocation_scope_t::this_thread, allocations, largest);
    EXPECT_EQ(allocations, 1U);
    EXPECT_EQ(largest, 10U);
}

TEST(AllocationCounterDeathTest, ASecondCounterWhileOneIsAliveAborts) {
    // The statement runs in a child process, whose abort leaves this one alive; the text is
    // matched against its stderr.
    EXPECT_DEATH(
        {
            allocation_counter_t first;
            allocation_counter_t second;
        },
        "a second counter while one is alive");
}

}  // namespace
}  // namespace corlith::testsupport
