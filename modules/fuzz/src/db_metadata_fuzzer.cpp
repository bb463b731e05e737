// libFuzzer entry over the database metadata reader.
#include <cstddef>
#include <cstdint>

#include "fuzz/db_metadata_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corlith::fuzz::process_db_metadata_input({data, size});
    return 0;
}
