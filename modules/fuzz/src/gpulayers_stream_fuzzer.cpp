// libFuzzer entry; see fuzz/gpulayers_stream_fuzz.h for the input layout.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/gpulayers_stream_fuzz.h"

namespace {

/// Mutated strings are rarely valid UTF-8, and protobuf logs each one; the
/// lines would only slow the run down.
void drop_protobuf_log(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    google::protobuf::SetLogHandler(&drop_protobuf_log);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corlith::fuzz::fuzz_gpulayers_stream(data, size);
}
