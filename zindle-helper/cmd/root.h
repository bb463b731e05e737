#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "zindle-helper/common/common.h"

namespace zindle::cmd {

// Arguments of the reformat command.
struct ReformatArgs {
  std::string InputDir;
  std::string OutputDir;
  std::string ContentType;
  bool KeepUnknownSymbols = false;

  // Throws common::ExitError with code 2.
  void Validate() const;
};

// The positional-argument rule of the sub-commands.
common::ExitError exactArgsExitError(std::size_t expected, std::size_t received);

// Parses the log level names trace, debug, info, warn/warning, error, fatal,
// panic (any case) and sets up the program's logger. Throws ExitError 2.
void setupLogging(const std::string& level, const std::string& logFile);

void runReformat(const std::string& inputDir, const std::string& outputDir, const std::string& contentType,
                 bool keepUnknownSymbols);
void runReformatSamples(const std::string& inputDir, const std::string& outputDir, bool keepUnknownSymbols);
void runReformatMetrics(const std::string& inputDir, const std::string& outputDir, bool keepUnknownSymbols);

// Runs the command line and returns the process exit code; failures are
// printed on err as "zindle-helper error: <message>".
int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zindle::cmd
