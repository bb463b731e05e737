// libFuzzer entry over the readers of a capture's description files.
#include <cstddef>
#include <cstdint>

#include "fuzz/capture_xml_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_capture_xml_readers(data, size);
}
