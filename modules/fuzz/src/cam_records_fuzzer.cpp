// libFuzzer entry over the CAM record decoders.
#include <cstddef>
#include <cstdint>

#include "fuzz/cam_records_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corlith::fuzz::process_cam_records_input({data, size});
    return 0;
}
