#pragma once
// The tools base directory of a machine (where tools and the agent are
// deployed) and its home directory, both found through its command runner.

#include <string>

#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::conductor {

// The directory the agent reserves for its cross-process lock.
std::string AgentLockRoot();

// Resolves the configured base (empty: the per-user default) for `os`. The
// directory must exist and be writable, and every existing directory from
// below the base down to the tools directory must belong to the user the
// runner runs as and not be writable by others (a base writable by others
// needs the sticky bit). `locality` only fills error metadata.
Result<std::string> ResolveToolsBaseDir(const std::string& base, const std::string& os, CommandRunner& runner,
                                        const std::string& locality);

Result<std::string> GetHomeDir(const std::string& os, CommandRunner& runner);

// Lexical helpers (exposed for tests).
std::string posixExpand(const std::string& base, const std::string& home);
std::string windowsExpand(const std::string& base, const std::string& home);
std::string windowsJoin(const std::string& a, const std::string& b);
bool windowsIsAbs(const std::string& p);

}  // namespace lumetra::conductor
