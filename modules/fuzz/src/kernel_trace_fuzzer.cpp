// libFuzzer entry; see fuzz/kernel_trace_fuzz.h for the input layout.
#include <cstddef>
#include <cstdint>

#include "fuzz/kernel_trace_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_kernel_trace(data, size);
}
