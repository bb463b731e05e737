// Converts a directory of recordings as the injector's conversion mode does:
//   jfr_convert_check INPUT_DIR OUTPUT_DIR
// Prints "Error: <category>: <message>" and exits with 1 on an error.
#include <iostream>

#include "injector/src/jfr_convert/convert.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " INPUT_DIR OUTPUT_DIR\n";
    return 2;
  }
  auto done = lumetra::injector::convert_jfr_directory(argv[1], argv[2]);
  if (!done) {
    std::cerr << "Error: " << lumetra::injector::describe_error(done.error()) << "\n";
    return 1;
  }
  return 0;
}
