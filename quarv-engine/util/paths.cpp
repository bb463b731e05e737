/*
 * Moves a concrete source path to its destination by swapping the fixed prefix of one glob
 * template for that of another, and answers lexical questions about paths. RemapGlobbedPath checks
 * and cleans its three inputs, splits both templates at their first wildcard segment, matches the
 * source, joins the new prefix to what matched and has the result validated. Paths are brought to
 * slash form before they are compared. CanonicalPath alone touches the file system.
 */
#include "quarv-engine/util/paths.h"

#include <limits.h>
#include <stdlib.h>

#include <memory>

#include "quarv-engine/message/message.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/glob.h"

namespace lumetra::util {
namespace {

constexpr std::string_view kUnsupportedMeta = "?[]{}";

bool HasWildcard(std::string_view p) { return p.find('*') != std::string_view::npos; }

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

Error RemapMessage(const char* key, message::Metadata md) { return message::WithMetadata(message::New(key), md); }

// The views point into p, which must outlive them. A leading slash yields an empty first segment
// ("/a" gives "" and "a"), and an empty path yields one empty segment.
std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> segs;
  size_t start = 0;
  for (;;) {
    size_t j = p.find('/', start);
    if (j == std::string_view::npos) {
      segs.push_back(p.substr(start));
      return segs;
    }
    segs.push_back(p.substr(start, j - start));
    start = j + 1;
  }
}

std::string JoinSegments(const std::vector<std::string_view>& segs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += segs[i];
  }
  return out;
}

Error CheckTemplate(const std::string& p) {
  if (p.find_first_of(kUnsupportedMeta) != std::string::npos) {
    return errors::New("'" + p + "' contains unsupported meta character(s) ('" + std::string(kUnsupportedMeta) + "')");
  }
  if (!p.empty() && p.back() == '/') return errors::New("'" + p + "' is a directory");
  return nullptr;
}

Error ValidateRemappedLocalPath(const std::string& local_template, const std::string& remapped,
                                const std::vector<std::string>& matched_parts) {
  for (const auto& part : matched_parts) {
    if (ContainsParentPathSegment(part)) {
      return RemapMessage("engine.path_remap.PATH_TRAVERSAL", {{"remappedPath", remapped}, {"pathComponent", part}});
    }
  }
  // An absolute template names its place outright, so only the ".." test above applies to it.
  if (IsAbsolutePath(local_template)) return nullptr;
  const std::string cleaned = CleanPath(remapped);
  if (IsAbsolutePath(cleaned)) {
    return RemapMessage("engine.path_remap.RELATIVE_TEMPLATE_ABSOLUTE_PATH",
                        {{"remappedPath", remapped}, {"localTemplate", local_template}});
  }
  if (LeavesBase(cleaned)) {
    return RemapMessage("engine.path_remap.RELATIVE_TEMPLATE_BASE_ESCAPE",
                        {{"remappedPath", remapped}, {"localTemplate", local_template}});
  }
  return nullptr;
}

}  // namespace

bool IsAbsolutePath(std::string_view path) {
  const std::string p = ToSlash(path);
  if (!p.empty() && p[0] == '/') return true;
  return p.size() >= 3 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':' && p[2] == '/';
}

bool ContainsParentPathSegment(std::string_view path) {
  return HasParentSegment(path);
}

bool SplitAtFirstWildcardSegment(std::string_view path, std::string* prefix, std::string* rest) {
  const auto segs = Segments(path);
  size_t idx = 0;
  while (idx < segs.size() && !HasWildcard(segs[idx])) ++idx;
  if (idx == segs.size()) {
    *prefix = std::string(path);
    rest->clear();
    return false;
  }
  if (idx == 0) {
    prefix->clear();
    *rest = std::string(path);
  } else if (idx == 1 && segs[0].empty()) {
    *prefix = "/";
    *rest = JoinSegments(segs, 1, segs.size());
  } else {
    *prefix = JoinSegments(segs, 0, idx);
    *rest = JoinSegments(segs, idx, segs.size());
  }
  return true;
}

Result<std::string> RemapGlobbedPath(std::string_view local_path, std::string_view remote_path,
                                     std::string_view remote_base) {
  const std::string local_slash = ToSlash(local_path);
  const std::string remote_slash = ToSlash(remote_path);
  const std::string base_slash = ToSlash(remote_base);
  // Runs on the text before cleaning, while a trailing slash is still there to be refused. The
  // concrete remote path is checked too, so a file name containing "[" is an error.
  for (const auto* p : {&local_slash, &remote_slash, &base_slash}) {
    if (auto err = CheckTemplate(*p)) return err;
  }
  const std::string L = CleanPath(local_slash);
  const std::string R = CleanPath(remote_slash);
  const std::string B = CleanPath(base_slash);

  if (IsAbsolutePath(R) != IsAbsolutePath(B)) {
    return RemapMessage("engine.path_remap.COORDINATE_SPACE_MISMATCH",
                        {{"remotePath", std::string(remote_path)}, {"remoteBase", std::string(remote_base)}});
  }
  if (HasWildcard(R)) {
    return errors::New("remote path '" + std::string(remote_path) + "' must be concrete (cannot contain '*')");
  }
  // A base without a wildcard describes a single file, so the remote path must equal it and the
  // local path must be concrete as well.
  if (!HasWildcard(B)) {
    if (R == B) {
      if (!HasWildcard(L)) return L;
      return errors::New("remote base is concrete, but local path '" + std::string(local_path) + "' is globbed");
    }
    return errors::New("remote '" + std::string(remote_path) + "' and remote base '" + std::string(remote_base) +
                       "' are both concrete, but not the same");
  }

  std::string lp, ls, bp, bs;
  const bool local_found = SplitAtFirstWildcardSegment(L, &lp, &ls);
  const bool base_found = SplitAtFirstWildcardSegment(B, &bp, &bs);
  // The rests must be the same text, wildcards included, because the matched part is carried over
  // unchanged.
  if (!local_found || !base_found || ls != bs) {
    return RemapMessage("engine.path_remap.WILDCARD_SUFFIX_MISMATCH",
                        {{"localPath", std::string(local_path)}, {"remoteBase", std::string(remote_base)}});
  }
  auto matched = GlobMatch(B, R);
  if (!matched.ok()) return matched.error();
  if (!*matched) {
    return RemapMessage("engine.path_remap.REMOTE_PATH_PATTERN_MISMATCH",
                        {{"remotePath", std::string(remote_path)}, {"remoteBase", std::string(remote_base)}});
  }
  std::string m = R;
  if (!bp.empty()) {
    if (StartsWith(m, bp)) m.erase(0, bp.size());
    if (!m.empty() && m[0] == '/') m.erase(0, 1);
  }
  std::string p;
  if (lp.empty()) {
    p = m;
  } else if (m.empty()) {
    p = lp;
  } else {
    p = lp + "/" + m;
  }
  if (auto err = ValidateRemappedLocalPath(L, p, {m})) return err;
  return CleanPath(p);
}

bool IsChildPath(std::string_view parent, std::string_view child) {
  std::string rel;
  if (!RelPath(parent, child, &rel)) return false;
  // Compares with "../" including the slash, so that a child named "..x" still counts.
  return rel != "." && rel != ".." && !StartsWith(rel, "../") && !StartsWith(rel, "/");
}

bool LeavesBase(std::string_view relative) {
  const std::string cleaned = CleanPath(ToSlash(relative));
  return cleaned == ".." || StartsWith(cleaned, "../");
}


std::string CanonicalPath(std::string_view path) {
  bool ok = false;
  std::string abs = AbsPath(path, &ok);
  if (!ok) return std::string(path);
  // With a null buffer realpath allocates the result, which must be released with free. It fails
  // when the path doesn't exist, and then links in the existing part stay unresolved too.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(abs.c_str(), nullptr), &::free);
  if (!resolved) return abs;
  return resolved.get();
}

Result<bool> MatchesAny(std::string_view path, const std::vector<std::string>& patterns) {
  const std::string name = CleanPath(ToSlash(path));
  for (const auto& pattern : patterns) {
    auto m = GlobMatch(CleanPath(ToSlash(pattern)), name);
    if (!m.ok()) return m.error();
    if (*m) return true;
  }
  // An empty pattern list ends here as well and matches nothing.
  return false;
}

}  // namespace lumetra::util
