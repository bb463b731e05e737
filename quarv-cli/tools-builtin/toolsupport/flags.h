#pragma once
// Command lines of the data tools: flags with one or two dashes ("-output"
// as well as "--output"), parsing stops at the first argument that is not a
// flag (later arguments are ignored), and an unknown flag is an error.

#include <CLI/CLI.hpp>
#include <cctype>
#include <string>
#include <vector>

namespace lumetra::tools {

// Parses `argv` into `app`, which must have been made a prefix command;
// throws CLI::ParseError for a malformed command line.
inline void ParseFlags(CLI::App& app, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    std::string a = argv[i];
    if (a.size() > 2 && a[0] == '-' && std::isalpha(static_cast<unsigned char>(a[1])) != 0) a = "-" + a;
    args.push_back(std::move(a));
  }
  app.parse(args);
  const std::vector<std::string> rest = app.remaining();
  if (!rest.empty() && rest[0].size() > 1 && rest[0][0] == '-') {
    throw CLI::ExtrasError("flag provided but not defined: " + rest[0], CLI::ExitCodes::ExtrasError);
  }
}

}  // namespace lumetra::tools
