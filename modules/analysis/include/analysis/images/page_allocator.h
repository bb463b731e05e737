#pragma once

// An allocator whose large blocks are mappings of their own. Freeing such a
// block gives its pages back to the system at once. From the heap, a large
// buffer filled on one thread and freed on another mostly stays resident
// with the first thread's heap: the heap takes blocks of sizes it has seen
// freed from its own arenas, and keeps what is freed there.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace corlith::analysis::images {

template <typename T>
class page_allocator_t {
public:
    using value_type = T;

    /// Blocks of at least this many bytes are mapped; smaller ones come from
    /// the heap.
    static constexpr std::size_t mapped_from = std::size_t{64} << 10;

    page_allocator_t() noexcept = default;
    template <typename U>
    page_allocator_t(const page_allocator_t<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = count * sizeof(T);
        if (bytes < mapped_from) {
            return std::allocator<T>().allocate(count);
        }
        void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < mapped_from) {
            std::allocator<T>().deallocate(block, count);
            return;
        }
        ::munmap(block, bytes);
    }

    friend bool operator==(const page_allocator_t&, const page_allocator_t&) noexcept { return true; }
};

/// Empties `buffer` to be filled again, keeping its mapping and capacity and
/// the pages of its first `keep` elements; the pages of its own mapping past
/// them go back to the system. A buffer kept this way holds no more memory
/// than `keep` elements do, and only the pages it grows into past them fault
/// in again. A buffer from the heap is only emptied.
template <typename T>
void clear_keeping_pages(std::vector<T, page_allocator_t<T>>& buffer, std::size_t keep) noexcept {
    buffer.clear();
    const std::size_t capacity_bytes = buffer.capacity() * sizeof(T);
    if (capacity_bytes < page_allocator_t<T>::mapped_from) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::size_t kept_bytes = std::min(keep, buffer.capacity()) * sizeof(T);
    const std::uintptr_t used_end = (begin + kept_bytes + page - 1) / page * page;
    const std::uintptr_t end = (begin + capacity_bytes + page - 1) / page * page;
    if (used_end < end) {
        ::madvise(reinterpret_cast<void*>(used_end), end - used_end, MADV_DONTNEED);
    }
}

}  // namespace corlith::analysis::images
