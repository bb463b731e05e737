#pragma once
// The user-installed Android packages with their main activities, read from
// the device's package manager through the agent's process manager.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/targetagentproto/targetagent.pb.h"
#include "quarv-engine/errors/errors.h"
#include "tessan-agent/process/supervision/manager.h"

namespace lumetra::android {

// The packages that have at least one main activity, in name order.
Result<::AndroidPackageList> ListPackages(process::ProcessManager& pm);

// Output of "pm list packages": the package names, sorted, each once.
std::vector<std::string> ParsePackageList(const std::string& text);
// Component names, one a line: package -> sorted activity classes.
std::map<std::string, std::vector<std::string>> ParseMainActivityComponentsByPackage(const std::string& text);
// "package/class" -> package and fully qualified class; nullopt when rejected.
std::optional<std::pair<std::string, std::string>> ParseComponentName(const std::string& line);
// "Package [..]" and "flags=[..]" lines: package -> debuggable.
std::map<std::string, bool> ParseDebuggablePackages(const std::string& text);

}  // namespace lumetra::android
