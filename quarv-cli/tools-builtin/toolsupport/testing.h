#pragma once
// Test helpers of the data tools: the tools run as the real programs, and
// their Parquet files are read by independent readers (node with hyparquet
// and apache-arrow).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumetra::tools::testing {

// Footer, "ARROW:schema" decoded by apache-arrow, and rows of a Parquet file
// ({"kv", "row_groups", "columns", "codecs", "arrow", "rows"}; "rows" only
// for SNAPPY and uncompressed files, which node's reader decodes, and ZSTD
// ones when the zstd program is on the PATH); an "error" member when the
// readers failed.
inline nlohmann::json InspectParquet(const std::string& file) {
  const std::string script = std::string(LUMETRA_SOURCE_DIR) + "/quarv-cli/tools-builtin/toolsupport/inspect_parquet.cjs";
  const std::string cmd = std::string("NODE_PATH='") + LUM_NODE_MODULES + "' '" + LUM_NODE + "' '" + script + "' '" +
                          file + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {{"error", "popen failed"}};
  std::array<char, 65536> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  if (status != 0) return {{"error", out}};
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return {{"error", out}};
  return parsed;
}

}  // namespace lumetra::tools::testing
