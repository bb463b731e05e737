/*
 * Stores the list of host source directories as JSON and uses such a list to map a recorded source
 * path to a file on this host. A search turns the recorded path into suffixes once, then tries
 * them below one host directory after another until the first hit. Each candidate is resolved and
 * checked against the resolved host directory before it counts. An error inside one directory is
 * logged and the search moves on to the next.
 */
#include "quarv-engine/run/sourcepaths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/paths.h"

namespace lumetra::run {
namespace {

constexpr mode_t kFileMode = fsops::kPrivateFileMode;

// The path with every link resolved, or the errno of the failure.
Result<std::string> ResolveAll(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return util::NewSysError("realpath", path, errno);
  return std::string(buf);
}

// A candidate found below `dir` counts only when it resolves to a place inside
// the resolved `dir` and is a directory or a regular file of a sensible size.
bool AcceptableHit(const std::string& resolved_dir, const std::string& resolved) {
  // Both paths must already be resolved, since the comparison is on names: a link left in either
  // one could make an outside place look inside.
  if (resolved != resolved_dir && !util::IsChildPath(resolved_dir, resolved)) return false;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  // The limit is inclusive: a file of exactly 67108864 bytes still counts, one byte more does not.
  return S_ISREG(st.st_mode) && st.st_size <= kMaxSourceFileSize;
}

}  // namespace

util::OrderedJSON HostSourceCodePath::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["paths"] = util::ToJSONValue(Paths);
  return j;
}

Error HostSourceCodePath::FromJSON(const util::JSONObjectReader& r) { return r.Get("paths", Paths); }

Error CreateInitialHostSourceCodePath(ComponentAdder& adder, const HostSourceCodePath& record) {
  // The component is registered first because the adder decides where the file goes. A failed
  // write leaves the registration in place, so the caller has to act on the error.
  std::string path =
      adder.AddComponent(cdf::ComponentType{cdf::kSourceCodeComponentName, cdf::kSourceCodeSchemaVersion},
                         cdf::kSourceCodeFileName);
  if (auto err = WriteHostSourceCodePath(path, record)) {
    return errors::Wrap("failed to write initial host source code path", err);
  }
  return nullptr;
}

Error WriteHostSourceCodePath(const std::string& path, const HostSourceCodePath& record) {
  if (auto err = fsops::WriteJSONFile(path, record, kFileMode)) {
    return errors::Wrap("failed to write host source code path", err);
  }
  return nullptr;
}

std::pair<HostSourceCodePath, Error> ReadHostSourceCodePath(const std::string& path) {
  auto r = fsops::ReadJSONFile<HostSourceCodePath>(path);
  if (!r.ok()) return {HostSourceCodePath{}, errors::Wrap("failed to read host source code path", r.error())};
  return {std::move(r).value(), nullptr};
}

std::vector<std::string> normalizeToSuffixes(std::string_view source_path) {
  // Both separators count, whatever the host; cleaning works on "/" form.
  std::string cleaned = util::CleanPath(util::ToSlash(source_path));
  // Leading separators are dropped so that an absolute path yields relative suffixes, which can be
  // joined below a host directory.
  size_t start = cleaned.find_first_not_of('/');
  if (start == std::string::npos) return {};
  std::vector<std::string> parts;
  std::string_view rest(cleaned);
  rest.remove_prefix(start);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A relative path keeps its leading ".." after cleaning; such elements
  // would climb out of the host directory and never form a suffix.
  size_t first = 0;
  while (first < parts.size() && parts[first] == "..") ++first;
  std::vector<std::string> suffixes;
  // Each round starts one element later, so "../../outside/secret.c" skips its two ".." elements
  // and gives "outside/secret.c", then "secret.c".
  for (size_t k = first; k < parts.size(); ++k) {
    std::string s;
    for (size_t i = k; i < parts.size(); ++i) {
      if (!s.empty()) s += '/';
      s += parts[i];
    }
    suffixes.push_back(std::move(s));
  }
  return suffixes;
}

Result<std::string> searchInPath(const std::string& dir, const std::vector<std::string>& suffixes) {
  std::string resolved_dir;
  for (const auto& suffix : suffixes) {
    if (util::ContainsParentPathSegment(suffix)) continue;
    std::string candidate = util::JoinPath({dir, suffix});
    struct stat st {};
    // lstat does not follow a final link, so a dangling link still counts as present and reaches
    // the resolving step below instead of being passed over as missing.
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    // The directory is resolved once, and only after a candidate exists; a host directory that is
    // missing therefore gives no hit rather than an error.
    if (resolved_dir.empty()) {
      auto rd = ResolveAll(dir);
      if (!rd.ok()) return errors::New("failed to eval symlink: " + rd.error()->Text());
      resolved_dir = *rd;
    }
    std::string hit = candidate;
    if (S_ISLNK(st.st_mode)) {
      auto r = ResolveAll(candidate);
      if (!r.ok()) return errors::New("failed to eval symlink: " + r.error()->Text());
      hit = *r;
      // A link that leads outside or to an unsuitable file only rules out this suffix; shorter
      // ones are still tried.
      if (!AcceptableHit(resolved_dir, hit)) continue;
      return hit;
    }
    // The last element is no link, but a directory on the way may be one, so the full path is
    // resolved for the check. The hit returned is still the joined path, not the resolved one.
    auto r = ResolveAll(candidate);
    if (!r.ok() || !AcceptableHit(resolved_dir, *r)) continue;
    return hit;
  }
  return std::string();
}

std::pair<std::string, bool> SearchSourceFile(const std::vector<std::string>& host_paths,
                                              std::string_view source_path) {
  auto suffixes = normalizeToSuffixes(source_path);
  std::string hit;
  if (!suffixes.empty()) {
    for (const auto& host : host_paths) {
      if (host.empty()) continue;
      auto r = searchInPath(util::CleanPath(host), suffixes);
      if (!r.ok()) {
        logx::DefaultLogger()
            ->WithFields({{"source", std::string(source_path)}, {"err", r.error()->Text()}})
            .Warn("Failed to search in path");
        // One unusable host directory must not hide a match in a later one.
        continue;
      }
      if (!r->empty()) {
        hit = *r;
        break;
      }
    }
  }
  const bool found = !hit.empty();
  // Logged for both outcomes; the "found" field tells them apart, and "host" is empty on a miss.
  logx::DefaultLogger()
      ->WithFields({{"source", std::string(source_path)}, {"host", hit}, {"found", found}})
      .Info("Found source file");
  if (!found) return {std::string(source_path), false};
  return {hit, true};
}

}  // namespace lumetra::run
