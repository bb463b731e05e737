// libFuzzer entry over the SPE report sample record decoder and the
// classification of the decoded sample into raw counters.
#include <cstddef>
#include <cstdint>

#include "fuzz/spe_report_sample_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corlith::fuzz::process_spe_report_sample_input({data, size});
    return 0;
}
