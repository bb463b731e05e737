// Catalogue lookup and interpolation, measured beside the cost of copying the
// same output bytes (the floor any formatting has to pay). Compare the two
// times as a ratio: `build/bench/bench/bench_message`.
#include <benchmark/benchmark.h>

#include <cstring>

#include "quarv-engine/message/message.h"

namespace {
using namespace lumetra;

void BM_LookupAndInterpolate(benchmark::State& state) {
  auto msg = message::WithMetadata(message::New("engine.settings.READ_FAILED"), {{"path", "/home/u/.config/x.json"}});
  for (auto _ : state) {
    auto entry = message::LookupMessage(msg).first;
    benchmark::DoNotOptimize(entry.Message.data());
  }
}
BENCHMARK(BM_LookupAndInterpolate);

void BM_CopyInterpolatedBytes(benchmark::State& state) {
  auto msg = message::WithMetadata(message::New("engine.settings.READ_FAILED"), {{"path", "/home/u/.config/x.json"}});
  auto entry = message::LookupMessage(msg).first;
  const std::string src = entry.Message + entry.Explanation + entry.Advice;
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyInterpolatedBytes);
}  // namespace
