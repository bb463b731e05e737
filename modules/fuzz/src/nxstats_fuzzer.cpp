// libFuzzer entry; see fuzz/nxstats_fuzz.h for the input layout.
#include <cstddef>
#include <cstdint>

#include "fuzz/nxstats_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_nxstats(data, size);
}
