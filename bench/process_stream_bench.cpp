// Output streaming through the agent's process manager against a shell pipe.
//   bench_process_stream [MiB]
// Starts `head -c <MiB>M /dev/zero` (default 1024) under a group controller
// with its standard output kept as a stream, drains it into a sender that
// only counts bytes, then times `head -c <MiB>M /dev/zero | cat > /dev/null`
// and prints MB/s of each and the ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tessan-agent/process/supervision/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace lumetra;

class CountingSender final : public process::StreamChunkSender {
 public:
  lumetra::Context Context() override { return lumetra::Context::Background(); }
  Error Send(const process::StreamChunk& c) override {
    bytes += c.Data.size();
    return nullptr;
  }
  size_t bytes = 0;
};

double MBps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const size_t total = static_cast<size_t>(mib) << 20;
  const std::string count = std::to_string(mib) + "M";

  process::ProcessManagerOptions opts;
  opts.ControllerExecutable = QUVEX_AGENT_BINARY;
  opts.Logger = logging::Logger::Create(std::make_shared<logging::TextFormatter>(), logging::Level::Warn, nullptr);
  process::UnixProcessManager pm(opts);

  auto t0 = Clock::now();
  process::StartProcess req;
  req.LaunchCommand.Command = {"head", "-c", count, "/dev/zero"};
  req.Stdout.Mode = process::RedirectMode::STREAM;
  req.UseGroupController = true;
  auto pid = pm.StartProcess(&req);
  if (!pid.ok()) {
    std::fprintf(stderr, "start: %s\n", pid.error()->Text().c_str());
    return 1;
  }
  CountingSender sender;
  if (Error err = pm.StreamStdout(*pid, sender)) {
    std::fprintf(stderr, "stream: %s\n", err->Text().c_str());
    return 1;
  }
  auto [code, err] = pm.WaitProcess(lumetra::Context::Background(), *pid);
  auto managed = Clock::now() - t0;
  if (sender.bytes != total || code != 0) {
    std::fprintf(stderr, "got %zu bytes, exit code %d\n", sender.bytes, code);
    return 1;
  }

  t0 = Clock::now();
  std::string shell = "head -c " + count + " /dev/zero | cat > /dev/null";
  if (std::system(shell.c_str()) != 0) return 1;
  auto piped = Clock::now() - t0;

  double a = MBps(total, managed), b = MBps(total, piped);
  std::printf("StreamStdout through the process manager: %.0f MB/s\n", a);
  std::printf("head | cat > /dev/null:                   %.0f MB/s\n", b);
  std::printf("ratio (manager / pipe):                   %.2f\n", a / b);
  return 0;
}
