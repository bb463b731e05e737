#include "quarv-cli/resolvepath/resolvepath.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "quarv-engine/util/filepath.h"

namespace lumetra::resolvepath {
namespace {

// HOME, else the home directory in the user database.
std::optional<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir || !*out->pw_dir) {
    return std::nullopt;
  }
  return std::string(out->pw_dir);
}

}  // namespace

std::string ResolvePath(const std::string& path) {
  if (path.empty()) return path;
  std::string expanded = path;
  if (path[0] == '~') {
    if (path.size() > 1 && path[1] != '/' && path[1] != '\\') return path;  // ~name/...
    auto home = HomeDir();
    if (!home) return path;
    expanded = util::JoinPath({*home, std::string_view(path).substr(1)});
  }
  bool ok = false;
  std::string abs = util::AbsPath(expanded, &ok);
  if (!ok) return path;
  return abs;
}

}  // namespace lumetra::resolvepath
