// Conversion speed of the JFR tables against a decode-only walk of the same
// recording; run_jfr_convert_bench.sh drives it and the JDK's `jfr print`.
//   jfr_convert_bench walk FILE            every chunk and event decoded
//   jfr_convert_bench convert IN_DIR OUT   the whole conversion of IN_DIR
// Each prints its event count (the walk) or time on one line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "injector/src/jfr_convert/convert.h"
#include "injector/src/jfr_parser/jfr.h"

using namespace lumetra::injector;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int walk(const char* file) {
  const auto start = std::chrono::steady_clock::now();
  auto recording = jfr::JfrRecordingCursor::open(file);
  if (!recording) {
    std::fprintf(stderr, "%s\n", recording.error().message().c_str());
    return 1;
  }
  std::uint64_t chunks = 0, events = 0;
  for (;;) {
    auto read = jfr::read_jfr_chunk(*recording, false);
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().message().c_str());
      return 1;
    }
    if (std::holds_alternative<jfr::JfrEndOfRecording>(*read)) break;
    ++chunks;
    jfr::JfrEventIterator it(std::get<jfr::JfrChunk>(*read));
    for (;;) {
      auto next = jfr::next_event(it);
      if (!next) {
        std::fprintf(stderr, "%s\n", next.error().message().c_str());
        return 1;
      }
      if (std::holds_alternative<jfr::JfrEndOfChunk>(*next)) break;
      ++events;
    }
  }
  const double seconds = seconds_since(start);
  std::printf("walk chunks %llu events %llu seconds %.3f events_per_second %.0f\n",
              static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(events), seconds,
              events / seconds);
  return 0;
}

int convert(const char* in, const char* out) {
  const auto start = std::chrono::steady_clock::now();
  std::ostringstream said;
  auto schema = load_jfr_schema("/nonexistent");  // the built-in schema
  if (!schema) return 1;
  Status done = convert_jfr_directory(*schema, in, out, said, std::cerr);
  if (!done) {
    std::fprintf(stderr, "Error: %s\n", done.error().message.c_str());
    return 1;
  }
  std::printf("convert seconds %.3f\n", seconds_since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "walk") == 0) return walk(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "convert") == 0) return convert(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s walk FILE | convert IN_DIR OUT_DIR\n", argv[0]);
  return 2;
}
