// libFuzzer entry over the report sample record decoder of sample loading.
#include <cstddef>
#include <cstdint>

#include "fuzz/report_sample_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corlith::fuzz::process_report_sample_input({data, size});
    return 0;
}
