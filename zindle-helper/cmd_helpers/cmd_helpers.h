#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zindle-helper/common/common.h"

namespace zindle::cmd_helpers {

// Registry key of the Debug Interface Access server below HKEY_CLASSES_ROOT.
inline constexpr const char* kDiaServerKey = "CLSID\\{e6756135-1e65-4d17-8576-610761398c3c}\\InprocServer32";

// zindle.exe beside the helper, else on PATH; ExitError 4 otherwise.
std::string ResolveZindlePath();

// (executable path, .pdb path) of a running process / of a launch list.
// Failures are ExitErrors with codes 2, 5 or 6.
std::pair<std::string, std::string> ResolveTargetPathsFromPID(int pid);
std::pair<std::string, std::string> ResolveTargetPathsFromCommand(const std::vector<std::string>& command);
std::pair<std::string, std::string> resolveAndCheckTargetPaths(const std::string& exePath);

// The .pdb path belonging to an executable path.
std::string pdbPathFor(const std::string& exePath);

// The PowerShell one-liner that prints the Authenticode status of a file, the
// path written as a single-quoted literal.
std::string authenticodeStatusScript(const std::string& path);
// True only when PowerShell reports the status "Valid" for the file.
bool verifyAuthenticodeSignature(const std::string& path);
// True when the registered server file exists and carries a valid signature.
bool isDiaRegistered();
// Registers the helper's own lib/msdia140.dll when needed; ExitError 30/31.
void RunSetup();

}  // namespace zindle::cmd_helpers
