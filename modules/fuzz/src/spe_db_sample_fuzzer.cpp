// libFuzzer entry over the SPE sample record decoder of the SPE report pass
// and the report record it writes.
#include <cstddef>
#include <cstdint>

#include "fuzz/spe_db_sample_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corlith::fuzz::process_spe_db_sample_input({data, size});
    return 0;
}
