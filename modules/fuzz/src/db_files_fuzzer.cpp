// libFuzzer entry over the database readers: metadata, index chunks, records
// and keyed items.
#include <cstddef>
#include <cstdint>

#include "fuzz/db_files_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corlith::fuzz::process_db_files_input({data, size});
    return 0;
}
