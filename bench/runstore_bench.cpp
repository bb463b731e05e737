// Cost of keeping a recording run's manifest durable while the transfer
// manager registers N pending components and then clears them one by one
// (from its transfer slots), against the same number of plain 4 KiB
// fsync'd writes.
//
// Counters: ops (updater calls or plain writes), manifest_writes (writes the
// updater actually made: overlapping calls share one), wchar_MiB (bytes
// handed to write(2)), disk_MiB (bytes the kernel sent to the device),
// register_s and clear_s (wall time of the two phases).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/updater.h"

namespace {

using namespace lumetra;
using namespace lumetra::run;

// Running totals of the process since it started, so a single reading says little; ReportIo uses
// the difference of two.
struct IoCounters {
  uint64_t wchar = 0;
  uint64_t write_bytes = 0;
};

// Each line of /proc/self/io is a name with its colon, a space and a number, so splitting on
// whitespace leaves the colon in the key. The figures cover all threads of the process, which
// brings in the writes made from the clearing threads. When the file cannot be opened, both fields
// stay 0.
IoCounters ReadIo() {
  IoCounters out;
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") out.wchar = value;
    if (key == "write_bytes:") out.write_bytes = value;
  }
  return out;
}

// mkdtemp replaces the trailing X characters in place, hence the mutable string. The caller owns
// the directory and has to remove it.
std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "runstore-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Sits between the updater and the real writer, so it sees the manifest writes that get through
// after overlapping calls have been merged. The counter is atomic because several clearing threads
// may cause writes.
class CountingWriter final : public RunWriter {
 public:
  explicit CountingWriter(std::shared_ptr<RunWriter> inner) : inner_(std::move(inner)) {}
  Error WriteEntityDirs(const RunBuilder& b) override { return inner_->WriteEntityDirs(b); }
  Error WriteManifest(const RunBuilder& b) override {
    // Counted before forwarding, so a write that fails is counted too.
    ++writes;
    return inner_->WriteManifest(b);
  }
  std::atomic<uint64_t> writes{0};

 private:
  std::shared_ptr<RunWriter> inner_;
};

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Counters are assigned, not added up, so with several iterations the last one would stand.
void ReportIo(benchmark::State& state, const IoCounters& before, const IoCounters& after, uint64_t ops) {
  state.counters["ops"] = static_cast<double>(ops);
  state.counters["wchar_MiB"] = MiB(after.wchar - before.wchar);
  state.counters["disk_MiB"] = MiB(after.write_bytes - before.write_bytes);
}

// range(0): components; range(1): threads clearing them (the transfer slots).
void BM_RegisterThenClearPending(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int slots = static_cast<int>(state.range(1));
  const cdf::ComponentType type{"file", "1.0"};
  for (auto _ : state) {
    // Creating the run and building the paths stay outside the benchmark's timer.
    state.PauseTiming();
    const std::string dir = MakeTempDir();
    auto collection = *RunCollection::NewRunCollectionWithSecondaryPaths(dir + "/data/runs", {});
    // Shared with the updater, and needed again at the end for the run ID that locates the
    // manifest.
    auto builder = std::make_shared<RunBuilder>(*collection->RunBuilder());
    cdf::Metadata md;
    md.Name = "bench";
    if (auto [id, err] = collection->CreateRun(*builder, md); err) state.SkipWithError(err->Text().c_str());
    // This pointer is kept after the updater gets its copy, so that the count can be read once the
    // phases are over.
    auto writer = std::make_shared<CountingWriter>(std::make_shared<ConcreteRunWriter>(collection));
    RunManifestUpdater updater(builder, writer);
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) paths.push_back("tool/perf/0/transfer-" + std::to_string(i) + ".bin");
    state.ResumeTiming();

    // Read after CreateRun, so the bytes written to set up the run are not charged to the updater.
    const IoCounters before = ReadIo();
    auto t0 = std::chrono::steady_clock::now();
    // Registration runs on this one thread whatever the slot count; only the clearing phase is
    // spread out.
    for (const auto& p : paths) {
      if (updater.AddComponentWithFlags(p, type, ComponentFlags{true, false})) state.SkipWithError("add failed");
    }
    auto t1 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < slots; ++s) {
      threads.emplace_back([&, s] {
        // Each thread strides through the indices from its own number. With 4 slots, thread 1
        // takes 1, 5, 9 and so on, so each path is cleared exactly once and the threads need no
        // shared queue.
        for (int i = s; i < n; i += slots) {
          // The transfer's first byte: its registration must be on disk.
          if (updater.SyncRegistrations()) std::abort();
          if (updater.ClearPending(paths[static_cast<size_t>(i)])) std::abort();
        }
      });
    }
    for (auto& t : threads) t.join();
    // Flushed before t2 and the second I/O reading, so any write it makes counts in clear_s and in
    // the byte counters.
    if (updater.Flush()) state.SkipWithError("flush failed");
    auto t2 = std::chrono::steady_clock::now();
    const IoCounters after = ReadIo();

    state.PauseTiming();
    // One add and one clear per component, so 1000 components give 2000 ops. The SyncRegistrations
    // and Flush calls are not counted.
    ReportIo(state, before, after, 2 * static_cast<uint64_t>(n));
    state.counters["manifest_writes"] = static_cast<double>(writer->writes.load());
    state.counters["register_s"] = std::chrono::duration<double>(t1 - t0).count();
    state.counters["clear_s"] = std::chrono::duration<double>(t2 - t1).count();
    state.counters["manifest_KiB"] =
        static_cast<double>(std::filesystem::file_size(collection->getManifestPath(builder->RunID()))) / 1024.0;
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

// range(0): components; 2 * range(0) writes of 4 KiB, each followed by fsync.
void BM_Plain4KiBFsyncWrites(benchmark::State& state) {
  // Twice the component count, to match the ops of BM_RegisterThenClearPending.
  const uint64_t ops = 2 * static_cast<uint64_t>(state.range(0));
  const std::string block(4096, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = MakeTempDir();
    int fd = ::open((dir + "/plain.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    state.ResumeTiming();
    const IoCounters before = ReadIo();
    for (uint64_t i = 0; i < ops; ++i) {
      // Block i goes to offset i * 4096, so the file grows with each write and fsync has a new
      // size to persist as well as data. A short write counts as a failure, and fsync is then not
      // called.
      if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i * block.size())) !=
              static_cast<ssize_t>(block.size()) ||
          ::fsync(fd) != 0) {
        state.SkipWithError("write failed");
        break;
      }
    }
    const IoCounters after = ReadIo();
    state.PauseTiming();
    ::close(fd);
    ReportIo(state, before, after, ops);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

}  // namespace

// One iteration handles the whole component count. Real time is reported because the work waits on
// the disk and runs partly in other threads, which the main thread's CPU time would miss.
BENCHMARK(BM_RegisterThenClearPending)
    ->ArgNames({"components", "slots"})
    ->Args({1000, 1})
    ->Args({1000, 4})
    ->Args({10000, 1})
    ->Args({10000, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Uses the same component counts as above, so rows can be compared directly.
BENCHMARK(BM_Plain4KiBFsyncWrites)
    ->ArgNames({"components"})
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
