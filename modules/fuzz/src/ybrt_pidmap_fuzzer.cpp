// libFuzzer entry over PID/TID mapping files of YBRT captures.
#include <cstddef>
#include <cstdint>

#include "fuzz/ybrt_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_ybrt_pidmap(data, size);
}
