// libFuzzer entry; see fuzz/nerida_timeline_fuzz.h for the input layout.
#include <cstddef>
#include <cstdint>

#include "fuzz/nerida_timeline_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_nerida_timeline(data, size);
}
