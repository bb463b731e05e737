// Daemon start and run listing against the size of the run store: for
// stores of 1,000, 10,000 and 50,000 finished runs, `quvex daemon start`
// (until the daemon answers) and `quvex --json run list`, each against
// reading every metadata.json of the same store with
// `find <runs> -name metadata.json | xargs cat > /dev/null`. Each pair is
// timed alternately three times (warm cache); the medians give the ratios.
//
//   bench_run_store_scale [runs...]     (default 1000 10000 50000)
//
// BENCH_QUVEX names another quvex binary to measure (an older build, for
// before-and-after comparisons); the default is the one built with this
// program.
//
// One run is written through the run store; the others are copies of its
// files with metadata varied per run (names, times, results), written
// plainly rather than through the store's atomic writes, which only makes
// building a large store quicker.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quarv-cli/cmd/clitest/runquvex.h"
#include "bench/runstore_fixture.h"
#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/util/jsonfile.h"

namespace fs = std::filesystem;
using namespace lumetra;

namespace {

constexpr int kRounds = 3;

std::function<void()> g_cleanup;
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_run_store_scale: %s\n", what.c_str());
  if (g_cleanup) g_cleanup();
  std::exit(1);
}

using benchfixture::FixtureMetadata;
using benchfixture::Median;
using benchfixture::Seconds;

void Write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) Fail("write " + path);
}

// A run ID (twelve lower-case hex digits) of its own per index.
std::string FixtureID(int i) {
  uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull + 0x1234567ull;
  x ^= x >> 29;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(x & 0xFFFFFFFFFFFFull));
  return buf;
}

// A store of n finished runs in `runs_dir`.
void MakeStore(const std::string& runs_dir, int n) {
  auto store = run::RunCollection::NewRunCollectionWithSecondaryPaths(runs_dir, {});
  if (!store.ok()) Fail(errors::TextOf(store.error()));
  auto builder = (*store)->RunBuilder();
  if (!builder.ok()) Fail(errors::TextOf(builder.error()));
  builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                        cdf::kMetadataFileName);
  auto [first, err] = (*store)->CreateRun(*builder, FixtureMetadata(0));
  if (err) Fail(errors::TextOf(err));
  const std::string manifest = builder->EncodeManifest();
  for (int i = 1; i < n; ++i) {
    const std::string dir = runs_dir + "/" + FixtureID(i);
    if (::mkdir(dir.c_str(), 0755) != 0) Fail("mkdir " + dir);
    auto md = util::EncodeJSON(FixtureMetadata(i));
    if (!md.ok()) Fail(errors::TextOf(md.error()));
    Write(dir + "/" + cdf::kManifestFileName, manifest);
    Write(dir + "/" + cdf::kMetadataFileName, *md);
  }
}

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How often the daemon's logs say that its size reconciliation is done.
size_t BackfillsLogged(const clitest::PrivateQuvex& q) {
  size_t seen = 0;
  const std::string state = q.root() + "/home/.local/state/quvexd";
  if (!fs::exists(state)) return 0;
  for (const auto& e : fs::directory_iterator(state)) {
    if (e.path().extension() != ".log") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      seen += line.find("Run size reconciliation complete") != std::string::npos;
    }
  }
  return seen;
}

// Waits for one more reconciliation, so that the listings do not compete
// with it.
void WaitForBackfill(const clitest::PrivateQuvex& q, size_t seen_before) {
  for (const auto waited = std::chrono::steady_clock::now(); BackfillsLogged(q) <= seen_before;) {
    if (Seconds(waited) > 600) Fail("the daemon did not finish reconciling the run sizes");
    ::usleep(200 * 1000);
  }
}

struct Row {
  int runs;
  double start, list, find;
  int failed_starts;
};

Row Measure(int n) {
  const char* quvex = std::getenv("BENCH_QUVEX");
  const clitest::PrivateQuvex q(quvex && *quvex ? quvex : QUVEX_BINARY, fs::temp_directory_path() / ("bench-run-store-scale-" +
                                                                           std::to_string(::getpid())));
  g_cleanup = [&q] { q.StopAndRemove(); };
  const std::string runs_dir = q.root() + "/home/.local/share/quvexd/runs";
  fs::create_directories(runs_dir);
  const auto made = std::chrono::steady_clock::now();
  MakeStore(runs_dir, n);
  std::printf("%d runs written in %.1f s\n", n, Seconds(made));
  std::fflush(stdout);
  const std::string find = "find '" + runs_dir + "' -name metadata.json -print0 | xargs -0 cat > /dev/null";
  auto time_find = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    if (Shell(find) != 0) Fail("find failed");
    return Seconds(t0);
  };
  time_find();  // warms the cache

  // A daemon whose start the client gave up on may still come up: waits
  // until it answers.
  auto wait_until_up = [&] {
    for (const auto waited = std::chrono::steady_clock::now(); q.Run({"--json", "run", "list"}).code != 0;) {
      if (Seconds(waited) > 600) Fail("the daemon did not come up");
      ::usleep(500 * 1000);
    }
  };

  // Daemon start until it answers, alternating with find.
  std::vector<double> starts, finds;
  int failed = 0;
  for (int k = 0; k < kRounds; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = q.Run({"daemon", "start"});
    const double took = Seconds(t0);
    if (r.code != 0) {
      std::printf("  daemon start failed after %.2f s: %s\n", took, (r.out + r.err).substr(0, 300).c_str());
      ++failed;
      wait_until_up();
    }
    starts.push_back(took);
    auto stop = q.Run({"daemon", "stop"});
    if (stop.code != 0) Fail("daemon stop failed: " + stop.out + stop.err);
    finds.push_back(time_find());
  }

  // `run list` against a daemon that has finished its size reconciliation.
  const size_t before = BackfillsLogged(q);
  if (q.Run({"daemon", "start"}).code != 0) wait_until_up();
  WaitForBackfill(q, before);
  auto first = q.Run({"--json", "run", "list"});
  if (first.code != 0) Fail("run list failed: " + first.out.substr(0, 2000) + first.err.substr(0, 2000));
  auto checked = nlohmann::json::parse(first.out.substr(first.out.find('{')), nullptr, false);
  if (checked.is_discarded() || checked["data"]["runs"].size() != static_cast<size_t>(n)) {
    Fail("run list did not list " + std::to_string(n) + " runs: " + first.out.substr(0, 2000));
  }
  std::vector<double> lists;
  for (int k = 0; k < kRounds; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    auto l = q.Run({"--json", "run", "list"});
    lists.push_back(Seconds(t0));
    if (l.code != 0) Fail("run list failed: " + l.err.substr(0, 2000));
    finds.push_back(time_find());
  }
  q.StopAndRemove();
  g_cleanup = nullptr;
  return Row{n, Median(starts), Median(lists), Median(finds), failed};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const int n = std::atoi(argv[i]);
    if (n <= 0) Fail("usage: bench_run_store_scale [runs...]");
    sizes.push_back(n);
  }
  if (sizes.empty()) sizes = {1000, 10000, 50000};
  std::vector<Row> rows;
  for (int n : sizes) rows.push_back(Measure(n));
  std::printf("median of %d alternating rounds (warm cache):\n", kRounds);
  std::printf("%8s %10s %10s %10s %13s %13s %14s\n", "runs", "find (s)", "start (s)", "list (s)", "start / find",
              "list / find", "failed starts");
  for (const auto& r : rows) {
    std::printf("%8d %10.3f %10.3f %10.3f %13.1f %13.1f %11d/%d\n", r.runs, r.find, r.start, r.list,
                r.start / r.find, r.list / r.find, r.failed_starts, kRounds);
  }
  return 0;
}
