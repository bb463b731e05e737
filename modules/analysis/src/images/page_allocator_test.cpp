#include "analysis/images/page_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corlith::analysis::images {
namespace {

using bytes_t = std::vector<std::uint8_t, page_allocator_t<std::uint8_t>>;

/// Whether every page of [begin, begin + size) is mapped: mincore refuses
/// a range holding an unmapped page with ENOMEM.
bool mapped(const void* begin, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(begin) / page * page;
    std::vector<unsigned char> residency((size + page - 1) / page + 1);
    if (::mincore(reinterpret_cast<void*>(first), size, residency.data()) == 0) {
        return true;
    }
    EXPECT_EQ(errno, ENOMEM);
    return false;
}

TEST(PageAllocator, LargeBlocksAreGivenBackWhenFreed) {
    // Once the heap has seen a larger block freed, it keeps blocks of this
    // size in its arenas.
    {
        std::vector<std::uint8_t> larger(std::size_t{16} << 20, 1);
        volatile std::uint8_t seen = larger[larger.size() / 2];
        (void)seen;
    }
    const std::size_t size = page_allocator_t<std::uint8_t>::mapped_from * 4;
    const void* block = nullptr;
    {
        bytes_t bytes(size, 0x5a);
        block = bytes.data();
        ASSERT_TRUE(mapped(block, size));
    }
    EXPECT_FALSE(mapped(block, size));
}

TEST(PageAllocator, VectorsKeepTheirBytesAcrossTheMappedSize) {
    // Growth one byte at a time copies from heap blocks into mapped ones and
    // from one mapping into a larger one.
    bytes_t bytes;
    const std::size_t size = page_allocator_t<std::uint8_t>::mapped_from * 3 + 17;
    for (std::size_t i = 0; i < size; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(i * 7));
    }
    for (std::size_t i = 0; i < size; ++i) {
        ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i * 7)) << i;
    }
    // Elements larger than a byte, on both sides of the size.
    for (const std::size_t count : {std::size_t{3}, page_allocator_t<std::uint64_t>::mapped_from}) {
        std::vector<std::uint64_t, page_allocator_t<std::uint64_t>> words(count);
        std::iota(words.begin(), words.end(), std::uint64_t{1});
        EXPECT_EQ(std::accumulate(words.begin(), words.end(), std::uint64_t{0}), count * (count + 1) / 2);
    }
    EXPECT_THROW((void)page_allocator_t<std::uint64_t>().allocate(SIZE_MAX / 4), std::bad_array_new_length);
}

/// How many pages of [begin, begin + size) are resident.
std::size_t resident_pages(const void* begin, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> residency((size + page - 1) / page);
    EXPECT_EQ(::mincore(const_cast<void*>(begin), size, residency.data()), 0);
    return static_cast<std::size_t>(
        std::count_if(residency.begin(), residency.end(), [](unsigned char state) { return (state & 1) != 0; }));
}

TEST(PageAllocator, AnEmptiedBufferKeepsItsMappingAndOnlyThePagesAsked) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = page_allocator_t<std::uint8_t>::mapped_from / page * 4;
    // (elements kept, pages resident after): none, part of a page, whole
    // pages, more than the buffer holds.
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {
        {0, 0}, {1, 1}, {page + 1, 2}, {3 * page, 3}, {pages * page * 2, pages}};
    for (const auto& [keep, expected] : cases) {
        SCOPED_TRACE(keep);
        bytes_t bytes(pages * page, 0x5a);
        const std::uint8_t* const block = bytes.data();
        ASSERT_EQ(resident_pages(block, pages * page), pages);
        clear_keeping_pages(bytes, keep);
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(bytes.data(), block);
        EXPECT_EQ(bytes.capacity(), pages * page);
        EXPECT_EQ(resident_pages(block, pages * page), expected);
        // Filled again, the buffer holds what it is given, in the same block.
        bytes.resize(pages * page, 0x33);
        EXPECT_EQ(bytes.data(), block);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x33), static_cast<std::ptrdiff_t>(pages * page));
    }
    // A small buffer from the heap is only emptied.
    bytes_t small(100, 1);
    clear_keeping_pages(small, 0);
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(small.capacity(), 100U);
}

}  // namespace
}  // namespace corlith::analysis::images
