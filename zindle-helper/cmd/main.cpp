/*
 * Hands the arguments after the program name to Execute and returns its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "zindle-helper/cmd/root.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zindle::cmd::Execute(args, std::cout, std::cerr);
}
