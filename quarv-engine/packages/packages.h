#pragma once
// Where packages of recipes and tool integrations live: the directory of
// the running executable, then every extension package in
// <user data directory>/extensions, by name.

#include <functional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::packages {

// <user data directory>/extensions, created with mode 0755 when missing.
Result<std::string> GetExtensionsDir();

// The executable's directory, then each extension package directory in
// name order. Never fails: problems with the extensions directory are
// logged and leave the executable's directory alone.
std::vector<std::string> GetPackageDirs(const std::string& executable_path);

// The path of the running executable as the system reports it, absolute.
Result<std::string> ExecutablePath();

namespace testhooks {
// Replaces ExecutablePath(); an empty function restores the real one.
void SetExecutablePath(std::function<Result<std::string>()> fn);
}  // namespace testhooks

}  // namespace lumetra::packages
