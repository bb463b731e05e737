// libFuzzer entry over pass one of capture conversion.
#include <cstddef>
#include <cstdint>

#include "fuzz/pass_one_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_pass_one(data, size);
}
