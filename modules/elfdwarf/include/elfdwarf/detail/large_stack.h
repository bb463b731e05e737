#pragma once

// Runs work on a thread with a large stack. Parts of LLVM's DWARF reader
// recurse once per nesting level of the debug information, whose depth comes
// from the image; the caller's stack would overflow on deeply nested input.

#include <cstddef>
#include <functional>

namespace corlith::elfdwarf::detail {

/// Stack reserved for one extraction; only the pages touched are used.
inline constexpr std::size_t extraction_stack_size = std::size_t{1} << 30;

/// Runs `work` on a new thread with `stack_size` bytes of stack and waits for
/// it; an exception of `work` is raised again in the caller. When no such
/// thread can be made, `work` runs on the caller's thread.
void run_with_large_stack(const std::function<void()>& work, std::size_t stack_size = extraction_stack_size);

}  // namespace corlith::elfdwarf::detail
