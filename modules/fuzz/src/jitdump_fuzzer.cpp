// libFuzzer entry over the jitdump reader, the default event collector and
// its final flush.
#include <cstddef>
#include <cstdint>

#include "fuzz/jitdump_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corlith::fuzz::process_jitdump_input({data, size});
    return 0;
}
