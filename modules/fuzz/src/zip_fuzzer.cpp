// libFuzzer entry over zip archives and the extraction of their entries.
#include <cstddef>
#include <cstdint>

#include "fuzz/zip_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_zip_archive(data, size);
}
