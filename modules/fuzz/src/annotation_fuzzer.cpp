// libFuzzer entry over the annotation message decoder.
#include <cstddef>
#include <cstdint>

#include "fuzz/annotation_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_annotation_decoder(data, size);
}
