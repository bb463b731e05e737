// Entry point of the quvex command line (and, through `daemon start`, of
// the engine daemon).
#include <openssl/crypto.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "quarv-cli/cmd/root.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/inprocess/inprocess.h"
#include "quarv-engine/grpcserver/renderworker.h"
#include "quarv-engine/query/worker.h"
#include "quarv-engine/terminology/terminology.h"
#include "tessan-agent/process/oscommand.h"

int main(int argc, char** argv) {
  using namespace lumetra;
  // This process holds typed passwords, passphrases and parameter files:
  // no core file of it. The limits it started with are kept first: the
  // daemon it starts, and through it the workloads, get those.
  process::DisableOwnCoreDumps();
  // OpenSSL would free its state from an exit handler of its own while
  // gRPC's threads, which live until the process ends, may still use it (as
  // in the test programs, the clean-up is left to the end of the process,
  // which also ends a short command sooner). Only the first initialisation
  // decides, so this comes before anything else uses OpenSSL.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  terminology::Get();
  // A render instance's worker, started by the daemon (query/worker.h).
  if (argc >= 2 && std::string(argv[1]) == query::kRenderWorkerMode) {
    return query::RenderWorkerMain(std::vector<std::string>(argv + 1, argv + argc), grpcserver::RenderWorkerService());
  }
  // A daemon of this program runs its render instances in such workers.
  grpcserver::UseRenderWorkers();
  if (Error err = serverconfig::InitStartDefaults()) {
    std::cout << "Error: " << err->Text() << "\n";
    return 1;
  }
  // The daemon that `daemon start --block` serves runs in this process.
  auto root = cmd::NewRootCmd(std::make_shared<inprocess::InProcessRunner>());
  if (!root.ok()) {
    std::cout << "Error: " << root.error()->Text() << "\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = cmd::Execute(**root, args);
  std::cout.flush();
  return code;
}
