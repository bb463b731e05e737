// libFuzzer entry over the extraction of an image's functions, lines and
// inlines from its ELF and DWARF debug information.
#include <cstddef>
#include <cstdint>

#include "fuzz/dwarf_extraction_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corlith::fuzz::process_dwarf_extraction_input({data, size});
    return 0;
}
