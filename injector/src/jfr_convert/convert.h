#pragma once
// Conversion of every flight recording of a directory into the JFR tables:
// the extraction schema, the discovery of the recordings, the walk through
// their chunks and events, the special event handlers and the recordings
// table with its summary messages.

#include <filesystem>
#include <iostream>
#include <string>

#include "injector/src/jfr_parser/schema.h"
#include "injector/src/main/error.h"

namespace lumetra::injector {

// The schema in `jfr_schema.xml` of `directory`, or the built-in one when
// that file does not exist.
Result<jfr::JfrSchema> load_jfr_schema(const std::filesystem::path& directory);

// The directory of the running program (from /proc/self/exe).
Result<std::filesystem::path> executable_directory();

// Converts the recordings (files named *.jfr) of `input_dir` into Parquet
// tables under `output_dir`, with the schema beside the running program.
// Reports the outcome on `out` and the failed recordings on `err`. A
// recording that cannot be read is recorded as failed and the others go on;
// an error is returned only for what stops the whole conversion.
Status convert_jfr_directory(const std::string& input_dir, const std::string& output_dir,
                             std::ostream& out = std::cout, std::ostream& err = std::cerr);

// The same with a schema already loaded.
Status convert_jfr_directory(const jfr::JfrSchema& schema, const std::string& input_dir,
                             const std::string& output_dir, std::ostream& out, std::ostream& err);

}  // namespace lumetra::injector
