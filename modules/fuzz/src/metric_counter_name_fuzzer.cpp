// libFuzzer entry over the resolution of metric counter names.
#include <cstddef>
#include <cstdint>

#include "fuzz/metric_counter_name_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_metric_counter_name(data, size);
}
