// libFuzzer entry over the image metadata decoding (functions.bin with its
// opcodes.bin).
#include <cstddef>
#include <cstdint>

#include "fuzz/image_metadata_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corlith::fuzz::process_image_metadata_input({data, size});
    return 0;
}
