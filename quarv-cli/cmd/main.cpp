// Entry point of the quvex command line (and, through `daemon start`, of
// the engine daemon).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "quarv-cli/cmd/root.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-engine/terminology/terminology.h"

int main(int argc, char** argv) {
  using namespace lumetra;
  terminology::Get();
  if (Error err = serverconfig::InitStartDefaults()) {
    std::cout << "Error: " << err->Text() << "\n";
    return 1;
  }
  auto root = cmd::NewRootCmd();
  if (!root.ok()) {
    std::cout << "Error: " << root.error()->Text() << "\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = cmd::Execute(**root, args);
  std::cout.flush();
  return code;
}
