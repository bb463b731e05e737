#pragma once
// Host source-code paths of a run (source-code.json): the host directories in
// which the source files that profiles name are looked for, in search order.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/builder.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::run {

// The content of source-code.json: {"paths":[...]}; "paths" is null when the
// record carries no list at all and [] for an emptied list.
struct HostSourceCodePath {
  std::optional<std::vector<std::string>> Paths;

  util::OrderedJSON ToJSON() const;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const HostSourceCodePath&) const = default;
};

// Registers the source-code component with `adder` and writes the record at
// the path the adder returns ("failed to write initial host source code
// path: %w").
Error CreateInitialHostSourceCodePath(ComponentAdder& adder, const HostSourceCodePath& record);

// Replaces the file atomically, mode 0600 ("failed to write host source code
// path: %w").
Error WriteHostSourceCodePath(const std::string& path, const HostSourceCodePath& record);
// The record of the file; a zero-byte file gives one without paths. Any
// failure, a missing file included: "failed to read host source code path:
// %w" and an empty record.
std::pair<HostSourceCodePath, Error> ReadHostSourceCodePath(const std::string& path);

// Files larger than this are never taken as source files.
inline constexpr long long kMaxSourceFileSize = 64LL * 1024 * 1024;

// The host file that stands for a recorded source path: the host paths are
// tried in order (empty ones skipped), in each one the suffixes of the source
// path from the longest to the bare file name. Returns (hit, true), or the
// source path unchanged and false. A hit always lies inside the host
// directory it was found in (links resolved); suffixes never climb with "..";
// devices, pipes, sockets and files above kMaxSourceFileSize are not hits.
std::pair<std::string, bool> SearchSourceFile(const std::vector<std::string>& host_paths,
                                              std::string_view source_path);

// The suffixes of a recorded source path, longest first ("a/b/c", "b/c",
// "c"); none when the path holds nothing but separators. Both "/" and "\"
// separate components.
std::vector<std::string> normalizeToSuffixes(std::string_view source_path);

// The first suffix that exists below `dir` (see SearchSourceFile); an empty
// path when there is none. A candidate link that cannot be resolved ends the
// search in this directory with "failed to eval symlink: %v".
Result<std::string> searchInPath(const std::string& dir, const std::vector<std::string>& suffixes);

}  // namespace lumetra::run
