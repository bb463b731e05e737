// libFuzzer entry over the second pass's perf record parser.
#include <cstddef>
#include <cstdint>

#include "fuzz/perf_block_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_perf_block(data, size);
}
