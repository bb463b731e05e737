// A node count taken from the file must not size an allocation before it is
// checked against the bytes that hold the nodes. This program replaces the
// global allocation functions to record the largest request made while a
// malformed list is read.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "analysis/profile/call_tree_metadata.h"
#include "db/codec/codec.h"
#include "modules/analysis/src/profile/profile_test_support.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> largest{0};

void* allocate(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) {
        std::size_t seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace corlith::analysis::profile {
namespace {

TEST(CallTreeAllocation, AHugeCountInASmallTokenAllocatesNothingLarge) {
    std::vector<std::uint8_t> token(20, 0x01);
    std::array<std::uint8_t, corlith::db::codec::max_packed_size> scratch{};
    const std::size_t used = corlith::db::codec::encode_packed(
        std::span<std::uint8_t, corlith::db::codec::max_packed_size>(scratch), std::uint64_t{1000000000});
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(used), token.begin());

    largest = 0;
    counting = true;
    const std::string text = test::codec9_text([&] { (void)decode_call_tree_node_list(token); });
    counting = false;
    EXPECT_EQ(text.rfind("call tree metadata node count exceeds its data", 0), 0U) << text;
    // The error's own texts are the largest requests; nothing near the
    // 10^9 nodes the token claims.
    EXPECT_LE(largest.load(), 256U);

    // A count the bytes can hold is decoded (and reserved) in full.
    std::vector<std::uint8_t> three{0x03};
    for (int i = 0; i < 3; ++i) {
        three.insert(three.end(), {static_cast<std::uint8_t>(i + 1), 0x00, 0x01, 0x7F, 0x00});
    }
    largest = 0;
    counting = true;
    const auto nodes = decode_call_tree_node_list(three);
    counting = false;
    EXPECT_EQ(nodes.size(), 3U);
    EXPECT_EQ(largest.load(), 3 * sizeof(call_tree_node_t));
}

}  // namespace
}  // namespace corlith::analysis::profile
