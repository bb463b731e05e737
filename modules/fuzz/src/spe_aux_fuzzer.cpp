// libFuzzer entry over the second pass's SPE data processor.
#include <cstddef>
#include <cstdint>

#include "fuzz/spe_aux_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_spe_aux(data, size);
}
