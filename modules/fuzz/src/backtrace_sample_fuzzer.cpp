// libFuzzer entry over the backtrace sample record decoder of the samples
// report pass.
#include <cstddef>
#include <cstdint>

#include "fuzz/backtrace_sample_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corlith::fuzz::process_backtrace_sample_input({data, size});
    return 0;
}
