/*
 * Works on slash-separated paths as text; only AbsPath asks the system, for the working directory.
 * CleanPath is the base of the rest: JoinPath, DirPath and AbsPath return its form, and RelPath
 * compares two cleaned paths element by element. Links are not resolved, so folding "a/.." assumes
 * that a is no link to elsewhere.
 */
#include "quarv-engine/util/filepath.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace lumetra::util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t dotdot = 0;  // leading ".." elements of a relative path that cannot fold
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only elements past the leading ".." ones can be folded: "a/../../b" drops a, keeps the
      // second ".." and gives "../b". In a rooted path the surplus ".." is dropped, so "/../a"
      // gives "/a".
      if (out.size() > dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++dotdot;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Nothing to join stays empty, where CleanPath would give ".".
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash is kept so that "/a" gives "/" and not "."; CleanPath drops it elsewhere.
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return CleanPath(dir);
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string ToSlash(std::string_view path) {
  std::string out(path);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string AbsPath(std::string_view path, bool* ok) {
  if (ok) *ok = true;
  if (IsAbsPath(path)) return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too small, so it doubles from 4096 up to 2 MiB before giving up;
    // other errors end at once.
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      if (ok) *ok = false;
      return "";
    }
    buf.resize(buf.size() * 2);
  }
  return JoinPath({std::string_view(buf.data()), path});
}

namespace {

// The views point into the argument, which must outlive them and be cleaned already, or empty
// elements would appear.
std::vector<std::string_view> Elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  if (cleaned == "." || cleaned == "/") return out;
  if (!cleaned.empty() && cleaned[0] == '/') cleaned.remove_prefix(1);
  size_t i = 0;
  while (i <= cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    out.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// From "a/b/c" to "a/d" one element is shared, so two ".." and then d give "../../d". On false,
// *out is left untouched.
bool RelPath(std::string_view base, std::string_view target, std::string* out) {
  std::string b = CleanPath(base);
  std::string t = CleanPath(target);
  if (IsAbsPath(b) != IsAbsPath(t)) return false;
  if (b == t) {
    out->assign(1, '.');
    return true;
  }
  auto be = Elements(b);
  auto te = Elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // Climbing out of a base element that is itself ".." has no lexical answer.
  for (size_t k = common; k < be.size(); ++k) {
    if (be[k] == "..") return false;
  }
  std::string rel;
  for (size_t k = common; k < be.size(); ++k) {
    if (!rel.empty()) rel += '/';
    rel += "..";
  }
  for (size_t k = common; k < te.size(); ++k) {
    if (!rel.empty()) rel += '/';
    rel += te[k];
  }
  *out = rel.empty() ? "." : rel;
  return true;
}

}  // namespace lumetra::util
