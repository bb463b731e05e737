// libFuzzer entry over the bare-metal capture decoder: magic, header, record
// buffer, index, counter map and the decoding of every record.
#include <cstddef>
#include <cstdint>

#include "fuzz/kessock_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corlith::fuzz::process_kessock_input({data, size});
    return 0;
}
