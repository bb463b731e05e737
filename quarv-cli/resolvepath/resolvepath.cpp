#include "quarv-cli/resolvepath/resolvepath.h"

#include <optional>
#include <vector>

#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::resolvepath {
namespace {

// The home of the user this program acts for, found as every other part
// finds it: under sudo the invoking user's, else HOME, else the user
// database's.
std::optional<std::string> HomeDir() { return userdirs::UserHomeDir(); }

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
