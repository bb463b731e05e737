// libFuzzer entry over the call-tree node list reader.
#include <cstddef>
#include <cstdint>

#include "fuzz/call_tree_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corlith::fuzz::process_call_tree_input({data, size});
    return 0;
}
