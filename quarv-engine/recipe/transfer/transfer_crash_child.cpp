// A run that retrieves one large file and many small ones, as a process of its
// own for the crash test: prints "run <run dir> <runs dir> <target dir>" once
// the run exists, retrieves everything, prints "done" and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "quarv-engine/recipe/transfer/transfer_testsupport.h"

using namespace lumetra;
using namespace lumetra::recipe::testing;

int main(int argc, char** argv) {
  const size_t big = argc > 1 ? std::stoul(argv[1]) : (64u << 20);
  const int small = argc > 2 ? std::stoi(argv[2]) : 300;
  auto* rig = new Rig();  // never destroyed: the process is killed
  WriteFile(rig->target / "big.bin", RandomBytes(big, 31));
  for (int i = 0; i < small; ++i) WriteFile(rig->target / ("s/" + std::to_string(i)), RandomBytes(4096, 100 + i));
  std::printf("run %s %s %s\n", rig->runDir.c_str(), rig->runs->GetRunPath(rig->id).c_str(), rig->target.c_str());
  std::fflush(stdout);
  rig->Listen();
  (void)rig->Queue(rig->Remote("big.bin"), "out/big.bin", kData, Immediate());
  for (int i = 0; i < small; ++i) (void)rig->Queue(rig->Remote("s/" + std::to_string(i)), "out/s/" + std::to_string(i), kData);
  Error err = rig->manager->FlushTransfers(true);
  std::printf("done %s\n", errors::TextOf(err).c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
