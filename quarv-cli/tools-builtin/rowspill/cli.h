#pragma once
// rowspill's command line: converts Parquet files to JSON files next to
// them (or in --output-dir), each written through a temporary file that
// takes the output's name only when complete; --stdout sends the JSON of one
// file to standard output.

#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::tools::rowspill {

// The input is an existing, readable file that is not a directory.
Error validateInputFilePath(const std::string& path);
// The directory exists (or, with `create`, is created) and is writable.
Error prepareOutputDir(const std::string& dir, bool create);
// Last element of `path` without its extension.
std::string retrieveFileName(const std::string& path);
// Nothing, not even a dangling symbolic link, exists at `path`.
Error verifyOutputPathDoesNotExist(const std::string& path);
// Converts `input` into `output` through a temporary file beside it.
Error convertToFileAtomically(const std::string& input, const std::string& output);

int Main(int argc, char** argv);

}  // namespace lumetra::tools::rowspill
