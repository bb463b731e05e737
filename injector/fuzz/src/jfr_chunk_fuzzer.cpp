// libFuzzer entry over the JFR reader.
#include <cstddef>
#include <cstdint>

#include "fuzz/jfr_chunk_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lumetra::injector::fuzz::process_jfr_chunk_input({data, size});
  return 0;
}
