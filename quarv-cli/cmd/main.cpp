// Entry point of the quvex command line. The command tree is built up as the
// command groups land; for now the program knows its name and its catalogue.
#include <cstdio>
#include <string>

#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"

int main(int argc, char** argv) {
  using namespace lumetra;
  const auto& terms = terminology::Get();
  if (argc > 1 && std::string(argv[1]) != "help" && std::string(argv[1]) != "--help") {
    auto msg = message::WithMetadata(message::New("cli.cmd.validation.INVALID_FLAG_VALUE"),
                                     {{"flag", "command"}, {"value", argv[1]}});
    std::fprintf(stderr, "%s\n", message::LookupMessage(msg).first.String().c_str());
    return 1;
  }
  std::printf("%s (%s)\n\nUsage:\n  %s [command]\n", terms.ProductFullName.c_str(), terms.ProductBinaryName.c_str(),
              terms.ProductBinaryName.c_str());
  std::printf("\n%zu catalogue messages loaded.\n", message::CatalogKeys().size());
  return 0;
}
