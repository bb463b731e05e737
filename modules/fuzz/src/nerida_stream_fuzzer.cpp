// libFuzzer entry over the inference-timeline estate.
#include <cstddef>
#include <cstdint>

#include "fuzz/nerida_stream_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_nerida_stream(data, size);
}
