/*
 * Answers both the list of clients and the name lookup from one sorted map, so a client added to
 * that map appears in the list and gets its display name in the same step.
 */
#include "quarv-engine/mcpclientinstaller/clientids/clientids.h"

#include <map>

namespace lumetra::mcpclientinstaller::clientids {

namespace {

const std::map<std::string, std::string>& Table() {
  // Built on the first call and shared afterwards; C++ makes this initialization thread-safe.
  static const std::map<std::string, std::string> table = {
      {kAntigravity, "Antigravity"}, {kClaudeCode, "Claude Code"}, {kClaudeDesktop, "Claude Desktop"},
      {kCodex, "Codex"},             {kCursor, "Cursor"},          {kVSCode, "VS Code"},
  };
  return table;
}

}  // namespace

std::vector<std::string> All() {
  std::vector<std::string> out;
  for (const auto& [id, name] : Table()) out.push_back(id);  // std::map keeps byte order
  return out;
}

std::string DisplayName(const std::string& id) {
  auto it = Table().find(id);
  return it == Table().end() ? id : it->second;
}

}  // namespace lumetra::mcpclientinstaller::clientids
