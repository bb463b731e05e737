// Retrieving a run's output files from a local quvex-agent over loopback into
// a run directory, against `cp -r` of the same tree on the same disk, in one
// run: four large files, then many small ones (one deferred request each).
// Before them, one large file through ReceiveFile as the transfer manager
// calls it (the call compression its connection chooses), with gzip and
// without, against `cat file > copy && sync copy`: the median of 5
// alternating rounds of each.
// A plain program: bench_transfer [large file MiB, default 1024] [small files, default 10000].
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/launch.h"
#include "quarv-engine/agent/receivefile.h"
#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/recipe/collectionstate.h"
#include "quarv-engine/recipe/transfer/collectors.h"
#include "quarv-engine/recipe/transfer/transfermanager.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/target/target.h"

using namespace lumetra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The same seed gives the same bytes on each run. Random content hardly compresses, so the gzip
// rounds in main pay for compression without sending noticeably less.
void WriteRandom(const fs::path& p, size_t bytes, uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (size_t done = 0; done < bytes;) {
    for (auto& w : buf) w = rng();
    // The buffer holds 131 072 words of 8 bytes, or 1 MiB. The last write is cut to what remains:
    // a 4 096-byte file takes just the start of one buffer, and a size of 0 leaves an empty file.
    size_t n = std::min(bytes - done, buf.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// The sync is part of the timed command, matching the one inside Retrieve's measurement, so both
// sides pay for reaching the disk. The destination must not exist yet: cp -r would otherwise put
// the tree inside it.
double CopyTree(const fs::path& from, const fs::path& to) {
  auto t = Clock::now();
  std::string cmd = "cp -r '" + from.string() + "' '" + to.string() + "' && sync";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
  return Seconds(t);
}

// One run that retrieves every request; returns the seconds of the flush.
double Retrieve(const std::shared_ptr<run::RunCollection>& runs, const std::string& recipe,
                const recipe::AgentConnSupplier& supplier,
                const std::vector<std::pair<std::string, std::string>>& requests) {
  auto state = std::make_shared<recipe::CollectionState>();
  recipe::RecipeCtx rc;
  rc.Metadata = recipe::RecipeMetadata{"bench", "1.0.0", "1.0"};
  rc.Target = std::make_shared<target::LocalTarget>();
  rc.TargetName = "local";
  rc.RecipePath = recipe;
  auto created = state->CreateRun(Context::Background(), runs, rc, nullptr);
  if (created.Err) {
    std::fprintf(stderr, "create run: %s\n", created.Err->Text().c_str());
    std::exit(1);
  }
  // Needs the run builder in the state, so it comes after CreateRun.
  state->RunManifestUpdater =
      std::make_shared<run::RunManifestUpdater>(state->RunBuilder, std::make_shared<run::ConcreteRunWriter>(runs));
  auto manager = recipe::NewTransferManager(state->RunManifestUpdater);
  recipe::Collector collector(state, manager);
  // Listen occupies its own thread while this one queues and flushes requests.
  std::thread listener([&] { manager->Listen(nullptr, nullptr, nullptr); });
  // Waiting here keeps the thread's start out of the time and ensures that the listener is running
  // before the first request is queued.
  manager->ListeningStarted.Wait();
  // The measured part covers queueing, transferring, writing the manifest and the sync.
  auto t = Clock::now();
  for (const auto& [remote, rel] : requests)
    (void)collector.QueueFileRetrieval(conductor::TargetPlatform{}, supplier, "", remote, rel,
                                       cdf::ComponentType{"bench-data", "1.0"}, {});
  Error err = manager->FlushTransfers(true);
  (void)state->RunManifestUpdater->Flush();
  ::sync();
  // Taken before the join, so that the listener's shutdown is not counted.
  double s = Seconds(t);
  listener.join();
  // Reported only after the join, because destroying a thread that is still joinable terminates
  // the program. A failed flush still returns its time, so check stderr before using the figures.
  if (err) std::fprintf(stderr, "flush: %s\n", err->Text().c_str());
  state->RunManifestUpdater->Close();
  // The release function may be empty, hence the test; it runs last, once the manifest updater is
  // closed.
  if (created.Release) created.Release();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int small = argc > 2 ? std::stoi(argv[2]) : 10000;
  char tmpl[] = "/tmp/bench-transfer-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  ::setenv("TMPDIR", work.c_str(), 1);
  conductor::LocalCommandRunner runner;
  conductor::genericTargetFilesystem tfs{cdf::HostFileSystem(), cdf::HostFileSystem()};
  auto platform = conductor::buildTargetPlatform("x86_64", "Linux", conductor::kHostGate, &runner, &tfs);
  if (!platform.ok()) return 1;
  fs::create_directories(work / "tools");
  // The agent's files are laid out where GetAgentPath says, under the same tools folder and the
  // same "host" name that the connection is created with below. Change one and the other must
  // follow.
  const std::string agent_dir = agent::GetAgentPath((work / "tools").string(), "host", *platform);
  fs::create_directories(agent_dir);
  fs::create_symlink(QUVEX_AGENT_BINARY, agent_dir + "/quvex-agent");
  fs::copy_file(LAUNCH_SCRIPT, agent_dir + "/verify-and-launch.sh");
  auto conn = agent::NewConnectionCreatorWith((work / "tools").string(), agent::DefaultConnectionFactories())
                  ->NewConnection("this-host", "host", *platform, nullptr);
  if (!conn.ok()) {
    std::fprintf(stderr, "connect: %s\n", conn.error()->Text().c_str());
    return 1;
  }
  auto c = *conn;
  // The lambda holds the connection and returns the same one each time, so neither Retrieve call
  // includes the cost of connecting.
  recipe::AgentConnSupplier supplier = [c] { return c; };
  auto runs = *run::RunCollection::NewRunCollectionWithSecondaryPaths((work / "runs").string(), {});
  const std::string recipe = (work / "recipe.js").string();
  // The temporary stream closes at the end of this statement, so the recipe is fully written
  // before a run refers to it.
  std::ofstream(recipe) << "export const x = 1;\n";

  // Shifting by 20 turns MiB into bytes. Seeds 0 to 3 here and from 100 up for the small files
  // keep the contents different from each other.
  for (int i = 0; i < 4; ++i) WriteRandom(work / "large" / ("f" + std::to_string(i)), mib << 20, i);
  for (int i = 0; i < small; ++i) WriteRandom(work / "small" / ("f" + std::to_string(i)), 4096, 100 + i);
  ::sync();

  {
    // One file: ReceiveFile as the transfer manager calls it against cat and
    // sync of the same file on the same disk.
    const std::string one = (work / "large" / "f0").string();
    const std::string copy = (work / "cat-copy.bin").string();
    const std::string received = (work / "received" / "f0").string();
    auto cat_sync = [&] {
      auto t = Clock::now();
      if (std::system(("cat '" + one + "' > '" + copy + "' && sync '" + copy + "'").c_str()) != 0)
        std::fprintf(stderr, "cat failed\n");
      const double s = Seconds(t);
      // Removed after the time is taken, so each round writes a new file and deletion is not
      // measured.
      fs::remove(copy);
      return s;
    };
    // An empty string leaves the choice to the connection, while "identity" is gRPC's name for
    // sending uncompressed.
    auto receive = [&](const std::string& call_compression) {
      auto t = Clock::now();
      Error err =
          agent::ReceiveFile(Context::Background(), one, received, false, *c->Client(), nullptr, call_compression);
      const double s = Seconds(t);
      if (err) std::fprintf(stderr, "receive: %s\n", err->Text().c_str());
      fs::remove(received);
      return s;
    };
    // Takes its own copy to sort, leaving the caller's order alone. With 5 values it returns index
    // 2, the third smallest; the vector must not be empty.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::vector<double> cats, defaults, gzips, plains;
    (void)cat_sync();  // the source's pages cached for every reader
    // Each round runs all four variants, so a slow spell of the disk falls on all of them rather
    // than on one.
    for (int round = 0; round < 5; ++round) {
      cats.push_back(cat_sync());
      defaults.push_back(receive(""));
      gzips.push_back(receive("gzip"));
      plains.push_back(receive("identity"));
    }
    // Rates use decimal megabytes: 1 024 MiB is 1 073.7 MB.
    const double mb = static_cast<double>(mib << 20) / 1e6;
    const double cat_s = median(cats);
    std::printf("1 x %zu MiB, median of 5 alternating rounds: cat > file && sync %.2f s (%.1f MB/s)\n", mib, cat_s,
                mb / cat_s);
    // The first element spells out the pair type so that the braced ones after it can convert to
    // it.
    for (const auto& [name, v] : {std::pair<const char*, std::vector<double>*>{"link default", &defaults},
                                  {"call gzip", &gzips},
                                  {"no call compression", &plains}}) {
      // The printed ratio divides the cat time by this one, so above 1 means ReceiveFile was
      // faster.
      const double s = median(*v);
      std::printf("  ReceiveFile, %-20s %.2f s (%.1f MB/s), ratio %.3f of cat > file && sync\n", name, s, mb / s,
                  cat_s / s);
    }
    // Shows these results before the long tree copies start, even when stdout is buffered into a
    // file or pipe.
    std::fflush(stdout);
  }

  const double cp_large = CopyTree(work / "large", work / "cp-large");
  // One wildcard request covers the four large files, unlike the small ones, which are queued one
  // by one.
  const double tm_large = Retrieve(runs, recipe, supplier, {{(work / "large/*").string(), "large/*"}});
  std::vector<std::pair<std::string, std::string>> reqs;
  for (int i = 0; i < small; ++i)
    reqs.push_back({(work / "small" / ("f" + std::to_string(i))).string(), "small/f" + std::to_string(i)});
  const double cp_small = CopyTree(work / "small", work / "cp-small");
  const double tm_small = Retrieve(runs, recipe, supplier, reqs);

  const double large_mb = 4.0 * static_cast<double>(mib << 20) / 1e6;
  std::printf("4 x %zu MiB: cp -r %.2f s (%.1f MB/s), transfer manager %.2f s (%.1f MB/s), ratio %.3f of cp\n", mib,
              cp_large, large_mb / cp_large, tm_large, large_mb / tm_large, cp_large / tm_large);
  // Overhead is the extra time over cp spread across the files: 3 s against 1 s for 10 000 files
  // gives 200 us each. It is negative when the transfer manager is faster.
  std::printf("%d x 4 KiB: cp -r %.2f s, transfer manager %.2f s, ratio %.3f of cp, overhead %.1f us per file\n",
              small, cp_small, tm_small, cp_small / tm_small, 1e6 * (tm_small - cp_small) / small);
  (void)c->Close();
  // The agent removes its own files as it exits, maybe while the tree is
  // being removed: a second pass takes what the first left.
  std::error_code ec;
  // With an error code given, remove_all reports failure as the largest uintmax_t value instead of
  // throwing; the result of the second pass is ignored.
  if (fs::remove_all(work, ec) == static_cast<std::uintmax_t>(-1)) fs::remove_all(work, ec);
  return 0;
}
