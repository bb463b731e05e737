// Listing a large run store: the daemon's ListRuns over gRPC and
// `quvex --json run list` (process start, connection, the call and the JSON
// envelope) over N stored runs, warm, against what the disk side costs at
// least: reading the same N metadata.json files, cold (their cached pages
// dropped with posix_fadvise before each round) and warm, in the same run.
// The runs are written through the run store itself, with the metadata a
// recorded launch run carries. A plain program: the median of a few rounds
// of each, then the ratios.
//
//   bench_run_list [runs]     (default 5000)
//
// BENCH_QUVEX names another quvex binary to measure (an older build, for
// before-and-after comparisons); the default is the one built with this
// program. BENCH_RUN_LIST_ROUNDS=N measures N rounds of each instead of 7
// (many, to profile the calls).
//
// With BENCH_RUN_LIST_KEEP=1 in the environment the store is kept: the
// daemon is stopped, and its home folder and port are printed, so that
// other builds of quvex can be run over the same runs (output comparisons,
// profiles).
//
// "Cold" drops only the files' data pages (checked with mincore); the
// directory and inode caches stay warm, and a virtual disk may still be
// served from its host's cache.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/byte_buffer.h>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/service/client/connection.h"
#include "bench/runstore_fixture.h"
#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/run/collection.h"

namespace fs = std::filesystem;
using namespace lumetra;

namespace {

int Rounds() {
  const char* v = std::getenv("BENCH_RUN_LIST_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 7;
}
const int kRounds = Rounds();

std::function<void()> g_cleanup;
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_run_list: %s\n", what.c_str());
  if (g_cleanup) g_cleanup();
  std::exit(1);
}

using benchfixture::FixtureMetadata;
using benchfixture::Median;
using benchfixture::Seconds;

std::string Slurp(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Reads every file whole; the byte count keeps the reads from being idle.
size_t ReadAll(const std::vector<std::string>& files) {
  size_t bytes = 0;
  for (const auto& f : files) bytes += Slurp(f).size();
  return bytes;
}

// Drops the cached pages of the files (they are clean, so they go).
void Evict(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("open " + f);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Pages of the files still in the page cache.
size_t ResidentPages(const std::vector<std::string>& files) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t resident = 0;
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) Fail("stat " + f);
    if (st.st_size > 0) {
      void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED) Fail("mmap " + f);
      std::vector<unsigned char> vec((static_cast<size_t>(st.st_size) + page - 1) / page);
      if (::mincore(map, static_cast<size_t>(st.st_size), vec.data()) == 0) {
        for (unsigned char v : vec) resident += v & 1;
      }
      ::munmap(map, static_cast<size_t>(st.st_size));
    }
    ::close(fd);
  }
  return resident;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (n <= 0) Fail("usage: bench_run_list [runs]");
  const char* quvex = std::getenv("BENCH_QUVEX");
  const clitest::PrivateQuvex q(quvex && *quvex ? quvex : QUVEX_BINARY,
                                fs::temp_directory_path() / ("bench-run-list-" + std::to_string(::getpid())));
  g_cleanup = [&q] { q.StopAndRemove(); };

  // The store, in the daemon's data directory.
  const std::string runs_dir = q.root() + "/home/.local/share/quvexd/runs";
  auto store = run::RunCollection::NewRunCollectionWithSecondaryPaths(runs_dir, {});
  if (!store.ok()) Fail(errors::TextOf(store.error()));
  std::vector<std::string> metadata_files;
  const auto made = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto builder = (*store)->RunBuilder();
    if (!builder.ok()) Fail(errors::TextOf(builder.error()));
    builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                          cdf::kMetadataFileName);
    auto [id, err] = (*store)->CreateRun(*builder, FixtureMetadata(i));
    if (err) Fail(errors::TextOf(err));
    metadata_files.push_back((*store)->GetRunPath(id) + "/" + cdf::kMetadataFileName);
  }
  std::printf("%d runs written in %.2f s\n", n, Seconds(made));
  std::fflush(stdout);

  // The daemon starts with the first listing, which also checks the answer.
  auto first = q.Run({"--json", "run", "list"});
  if (first.code != 0) Fail("run list failed: " + first.out.substr(0, 2000) + first.err.substr(0, 2000));
  auto checked = nlohmann::json::parse(first.out.substr(first.out.find('{')), nullptr, false);
  if (checked.is_discarded() || checked["data"]["runs"].size() != static_cast<size_t>(n)) {
    Fail("run list did not list " + std::to_string(n) + " runs: " + first.out.substr(0, 2000));
  }

  // A starting daemon reconciles the stored size of every run in the
  // background (writing the size into each metadata.json); the measurements
  // begin once it is done.
  const std::string state = q.root() + "/home/.local/state/quvexd";
  for (const auto waited = std::chrono::steady_clock::now();;) {
    bool done = false;
    for (const auto& e : fs::directory_iterator(state)) {
      if (e.path().extension() == ".log" &&
          Slurp(e.path()).find("Run size reconciliation complete") != std::string::npos) {
        done = true;
      }
    }
    if (done) break;
    if (Seconds(waited) > 300) Fail("the daemon did not finish reconciling the run sizes");
    ::usleep(200 * 1000);
  }
  size_t metadata_bytes = 0;
  for (const auto& f : metadata_files) metadata_bytes += fs::file_size(f);

  auto client = client::Client().QuarvClient("127.0.0.1", q.port());
  if (!client.ok()) Fail(errors::TextOf(client.error()));
  size_t listing_bytes = 0;
  std::string listing_wire;
  auto list_runs = [&] {
    // As `quvex run list` makes the call.
    ::google::protobuf::Arena arena;
    auto listing = client->ListRunsOnArena(Context::Background(), &arena);
    if (!listing.ok()) Fail("ListRuns: " + errors::TextOf(listing.error()));
    if ((*listing)->runs_size() != n) Fail("ListRuns answered " + std::to_string((*listing)->runs_size()) + " runs");
    for (const auto& r : (*listing)->runs()) {
      if (r.has_list_error()) Fail("run " + r.id() + ": " + r.list_error().message());
    }
    // The answer's size and bytes, for the report, once: they are no part
    // of what a call costs.
    if (listing_wire.empty()) {
      listing_bytes = (*listing)->ByteSizeLong();
      listing_wire = (*listing)->SerializeAsString();
    }
  };

  // ListRuns, warm.
  list_runs();
  std::vector<double> grpc_times;
  for (int k = 0; k < kRounds; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    list_runs();
    grpc_times.push_back(Seconds(t0));
  }

  // The same call with its answer kept as the bytes that arrived: what the
  // daemon and the transport take, without the client's parse.
  std::vector<double> unparsed_times;
  {
    const std::string name = quarvproto::FullMethod("ListRuns");
    const ::grpc::internal::RpcMethod method(name.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC);
    for (int k = 0; k < kRounds; ++k) {
      ::grpc::ClientContext cc;
      ::grpc::ByteBuffer reply;
      const auto t0 = std::chrono::steady_clock::now();
      const auto st = ::grpc::internal::BlockingUnaryCall<::google::protobuf::Empty, ::grpc::ByteBuffer>(
          client->conn().channel().get(), method, &cc, ::google::protobuf::Empty(), &reply);
      unparsed_times.push_back(Seconds(t0));
      if (!st.ok()) Fail("ListRuns, unparsed: " + st.error_message());
      if (reply.Length() != listing_wire.size()) Fail("ListRuns, unparsed, answered another size");
    }
  }

  // What any client of ListRuns spends on the answer alone: parsing it
  // onto an arena as the client does (ParseRunListing), and dropping it;
  // and writing it (which the daemon does).
  std::vector<double> parse_times, drop_times, serialize_times;
  for (int k = 0; k < kRounds; ++k) {
    auto arena = std::make_unique<::google::protobuf::Arena>();
    auto* parsed = ::google::protobuf::Arena::CreateMessage<quarv::RunListing>(arena.get());
    const auto t0 = std::chrono::steady_clock::now();
    if (!quarvproto::ParseRunListing(listing_wire.data(), listing_wire.size(), parsed)) {
      Fail("the ListRuns answer does not parse");
    }
    parse_times.push_back(Seconds(t0));
    const auto t1 = std::chrono::steady_clock::now();
    if (parsed->SerializeAsString().size() != listing_wire.size()) Fail("the ListRuns answer changed size");
    serialize_times.push_back(Seconds(t1));
    const auto t2 = std::chrono::steady_clock::now();
    arena.reset();
    drop_times.push_back(Seconds(t2));
  }

  // `quvex --json run list`, warm.
  std::vector<double> cli_times;
  size_t cli_bytes = 0;
  for (int k = 0; k < kRounds; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = q.Run({"--json", "run", "list"});
    cli_times.push_back(Seconds(t0));
    if (r.code != 0) Fail("run list failed: " + r.err.substr(0, 2000));
    cli_bytes = r.out.size();
  }

  // The metadata files alone: warm, then cold.
  ReadAll(metadata_files);
  std::vector<double> warm_times;
  for (int k = 0; k < kRounds; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    if (ReadAll(metadata_files) != metadata_bytes) Fail("short read");
    warm_times.push_back(Seconds(t0));
  }
  std::vector<double> cold_times;
  size_t left_resident = 0;
  for (int k = 0; k < kRounds; ++k) {
    Evict(metadata_files);
    left_resident = std::max(left_resident, ResidentPages(metadata_files));
    const auto t0 = std::chrono::steady_clock::now();
    if (ReadAll(metadata_files) != metadata_bytes) Fail("short read");
    cold_times.push_back(Seconds(t0));
  }

  // For reference: one ListRuns right after every file of the store was
  // dropped from the cache.
  std::vector<std::string> store_files;
  for (const auto& e : fs::recursive_directory_iterator(runs_dir)) {
    if (e.is_regular_file()) store_files.push_back(e.path());
  }
  Evict(store_files);
  const auto cold_list = std::chrono::steady_clock::now();
  list_runs();
  const double grpc_cold = Seconds(cold_list);

  const double grpc = Median(grpc_times), cli = Median(cli_times);
  const double warm = Median(warm_times), cold = Median(cold_times);
  std::printf("metadata.json: %.0f bytes on average; pages left cached after eviction: %zu (%zu files)\n",
              static_cast<double>(metadata_bytes) / n, left_resident, metadata_files.size());
  std::printf("ListRuns answer: %.1f MiB; quvex --json run list output: %.1f MiB\n",
              static_cast<double>(listing_bytes) / (1 << 20), static_cast<double>(cli_bytes) / (1 << 20));
  std::printf("median of %d rounds, %d runs:\n", kRounds, n);
  std::printf("  ListRuns over gRPC, warm          %8.1f ms\n", grpc * 1e3);
  std::printf("    (its answer left unparsed        %8.1f ms)\n", Median(unparsed_times) * 1e3);
  std::printf("    (of which parsing the answer    %8.1f ms, dropping it %.1f ms, writing it %.1f ms,"
              " in this process)\n",
              Median(parse_times) * 1e3, Median(drop_times) * 1e3, Median(serialize_times) * 1e3);
  std::printf("  quvex --json run list, warm       %8.1f ms\n", cli * 1e3);
  std::printf("  read of the metadata.json, warm   %8.1f ms\n", warm * 1e3);
  std::printf("  read of the metadata.json, cold   %8.1f ms\n", cold * 1e3);
  std::printf("  (ListRuns after evicting the store: %.1f ms, one round)\n", grpc_cold * 1e3);
  std::printf("ratios:\n");
  std::printf("  ListRuns / warm read              %8.1f\n", grpc / warm);
  std::printf("  ListRuns / cold read              %8.1f\n", grpc / cold);
  std::printf("  run list --json / warm read       %8.1f\n", cli / warm);
  std::printf("  run list --json / cold read       %8.1f\n", cli / cold);
  std::printf("target under 1 s warm: ListRuns %s, run list --json %s\n", grpc < 1.0 ? "met" : "missed",
              cli < 1.0 ? "met" : "missed");
  if (const char* keep = std::getenv("BENCH_RUN_LIST_KEEP"); keep && std::string(keep) == "1") {
    q.Run({"daemon", "stop", "--force"});
    std::printf("kept: HOME=%s/home XDG_CONFIG_HOME=%s/home/.config XDG_DATA_HOME=%s/home/.local/share "
                "XDG_STATE_HOME=%s/home/.local/state port %d\n",
                q.root().c_str(), q.root().c_str(), q.root().c_str(), q.root().c_str(), q.port());
    return 0;
  }
  g_cleanup();
  return 0;
}
