// libFuzzer entry; see fuzz/vntr_uds_fuzz.h for the input layout.
#include <cstddef>
#include <cstdint>

#include "fuzz/vntr_uds_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_vntr_uds(data, size);
}
