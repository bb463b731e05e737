#pragma once
// The identifiers of the AI clients the MCP client installer knows, with the
// names shown to users.

#include <string>
#include <vector>

namespace lumetra::mcpclientinstaller::clientids {

inline constexpr const char* kAntigravity = "antigravity";
inline constexpr const char* kClaudeCode = "claude-code";
inline constexpr const char* kClaudeDesktop = "claude-desktop";
inline constexpr const char* kCodex = "codex";
inline constexpr const char* kCursor = "cursor";
inline constexpr const char* kVSCode = "vscode";

// Every identifier, in ascending byte order.
std::vector<std::string> All();
// The display name of an identifier; the identifier itself when unknown.
std::string DisplayName(const std::string& id);

}  // namespace lumetra::mcpclientinstaller::clientids
