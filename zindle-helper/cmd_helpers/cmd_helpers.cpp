/*
 * Finds the files a recording needs and sets up the DIA library. Target lookups by process id or
 * command both end in resolveAndCheckTargetPaths, which demands the executable and its .pdb.
 * RunSetup registers the library beside the helper unless isDiaRegistered already accepts the
 * registered one, and both rely on the signature check done through PowerShell. Problems that
 * should end the program leave as ExitError with a code for the kind of failure, while the yes/no
 * checks answer false.
 */
#include "zindle-helper/cmd_helpers/cmd_helpers.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "quarv-engine/util/quote/quote.h"
#include "zindle-helper/platform/platform.h"
#include "zindle-helper/utils/utils.h"

namespace zindle::cmd_helpers {
namespace {

using common::ExitError;
namespace fs = std::filesystem;

// Looked up in the lib directory next to the helper's own executable.
constexpr const char* kDiaLibrary = "msdia140.dll";

// Tells whether a NAME=value entry sets PSModulePath. Windows ignores case in variable names, so
// the name is lowered before comparing.
bool isPSModulePath(const std::string& entry) {
  static const std::string kName = "psmodulepath";
  // The search starts at the second character because Windows keeps entries whose name begins with
  // '=': "=C:=C:\work" has the name "=C:". An entry without a separator counts as a name as a
  // whole.
  std::size_t eq = entry.find('=', entry.empty() ? 0 : 1);
  std::string name = entry.substr(0, eq);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == kName;
}

// Runs a system program to its end; true only on exit code 0.
bool runSystemTool(const std::vector<std::string>& args, const platform::StartOptions& options, std::string* out,
                   std::string* failure) {
  // A program that cannot be started is treated like one that ran and failed: the result is false,
  // with the reason in failure if the caller asked for it. Exceptions other than system_error pass
  // through.
  try {
    auto child = platform::StartChild(args, options);
    platform::ExitStatus status = child->Wait();
    // Taken after Wait, when the output is complete, and handed over for a failed run too.
    if (out) *out = child->TakeStdout();
    if (!status.Success()) {
      if (failure) *failure = status.Text();
      return false;
    }
    return true;
  } catch (const std::system_error& e) {
    if (failure) *failure = e.what();
    return false;
  }
}

}  // namespace

std::string ResolveZindlePath() {
  try {
    fs::path beside = fs::path(platform::SelfExecutablePath()).parent_path() / "zindle.exe";
    // Called for its exception: a missing file jumps to the empty handler, and the search goes on
    // with PATH.
    utils::FileExists(beside.string());
    return beside.string();
  } catch (const std::exception&) {
  }
  try {
    return utils::LookPath("zindle.exe");
  } catch (const common::Error&) {
  }
  throw ExitError(4, "zindle.exe not found in PATH or next to this application");
}

// Scans backwards for the last dot of the file name and stops at a separator of either style, so a
// dot in a directory name does not count. "/a/b.tar.gz" is cut at index 8 and gives
// "/a/b.tar.pdb"; "/opt/v1.2/tool" meets the slash first and gets ".pdb" appended.
std::string pdbPathFor(const std::string& exePath) {
  for (std::size_t i = exePath.size(); i-- > 0;) {
    char c = exePath[i];
    if (c == '\\' || c == '/') break;
    if (c == '.') return exePath.substr(0, i) + ".pdb";
  }
  return exePath + ".pdb";
}

// Checks the executable first, so code 6 implies that the executable was found.
std::pair<std::string, std::string> resolveAndCheckTargetPaths(const std::string& exePath) {
  try {
    utils::FileExists(exePath);
  } catch (const common::Error& e) {
    throw ExitError(5, "executable path not found " + exePath + ": " + e.what(), e.Cause());
  }
  std::string pdb = pdbPathFor(exePath);
  try {
    utils::FileExists(pdb);
  } catch (const common::Error&) {
    throw ExitError(6, "PDB file not found for executable " + exePath + ": expected path: " + pdb);
  }
  return {exePath, pdb};
}

std::pair<std::string, std::string> ResolveTargetPathsFromPID(int pid) {
  std::string exe;
  try {
    exe = platform::ExecutablePathFromPID(pid);
  } catch (const std::exception& e) {
    throw ExitError(5, "failed to get executable path for PID " + std::to_string(pid) + ": " + e.what());
  }
  return resolveAndCheckTargetPaths(exe);
}

// The first element is used as a path exactly as given; the remaining arguments play no part.
std::pair<std::string, std::string> ResolveTargetPathsFromCommand(const std::vector<std::string>& command) {
  if (command.empty()) throw ExitError(2, "command cannot be empty");
  return resolveAndCheckTargetPaths(command.front());
}

// LiteralPath keeps PowerShell from reading characters such as [ and ] in the path as wildcards.
std::string authenticodeStatusScript(const std::string& path) {
  return "(Get-AuthenticodeSignature -LiteralPath " + lumetra::util::QuotePowerShell(path) + ").Status";
}

bool verifyAuthenticodeSignature(const std::string& path) {
  // PowerShell gets the current environment without PSModulePath. Get-AuthenticodeSignature is
  // loaded from a module, and an inherited value would decide which directories are searched for
  // it.
  std::vector<std::string> env;
  for (auto& entry : platform::Environment())
    if (!isPSModulePath(entry)) env.push_back(std::move(entry));
  platform::StartOptions options;
  options.environment = std::move(env);
  std::vector<std::string> args{platform::SystemToolPath(platform::SystemTool::PowerShell), "-NoProfile", "-Command",
                                authenticodeStatusScript(path)};
  std::string out;
  if (!runSystemTool(args, options, &out, nullptr)) return false;
  // The printed status ends with a line break, hence the trimming. Another status, such as
  // NotSigned, gives false, as does a PowerShell run that fails.
  return utils::TrimSpace(out) == "Valid";
}

bool isDiaRegistered() {
  std::optional<std::string> value;
  try {
    value = platform::ReadClassesRootDefault(kDiaServerKey);
  } catch (const std::exception&) {
    return false;
  }
  if (!value || value->empty()) return false;
  // With the error_code form an unusable path gives false here instead of an exception.
  std::error_code ec;
  auto status = fs::status(*value, ec);
  if (ec || status.type() == fs::file_type::directory) return false;
  if (verifyAuthenticodeSignature(*value)) return true;
  spdlog::warn("msdia140.dll registered in the registry has an invalid or missing Authenticode signature");
  return false;
}

// Can be run repeatedly: a valid registration ends it at once. Otherwise the order is to locate
// the library, check its signature, register it and read the registration back.
void RunSetup() {
  if (isDiaRegistered()) {
    spdlog::info("msdia140.dll is already registered, skipping.");
    return;
  }
  std::string self;
  try {
    self = platform::SelfExecutablePath();
  } catch (const std::exception& e) {
    throw ExitError(30, std::string("failed to determine executable path: ") + e.what());
  }
  std::string library = (fs::path(self).parent_path() / "lib" / kDiaLibrary).string();
  try {
    utils::FileExists(library);
  } catch (const common::Error& e) {
    // An absent library has its own code, 31; a file that is there but cannot be accessed gives
    // 30.
    if (e.IsNotExist()) throw ExitError(31, "msdia140.dll not found in expected path: " + library);
    throw ExitError(30, std::string("failed to access msdia140.dll: ") + e.what());
  }
  // The registration runs elevated, so only a library with a valid signature
  // is handed to it.
  if (!verifyAuthenticodeSignature(library))
    throw ExitError(30, "msdia140.dll at " + library + " has an invalid or missing Authenticode signature");
  spdlog::info("Registering {} ...", library);
  platform::StartOptions options;
  options.captureOutput = false;
  std::string failure;
  // The /s switch suppresses the message boxes of regsvr32, so the outcome is taken from its exit
  // code.
  if (!runSystemTool({platform::SystemToolPath(platform::SystemTool::Regsvr32), "/s", library}, options, nullptr,
                     &failure))
    throw ExitError(30, "regsvr32 failed: " + failure + " (you may need to run as Administrator)");
  // Exit code 0 alone is not accepted: the registry is read again and the file it names must pass
  // the signature check.
  if (!isDiaRegistered())
    throw ExitError(30, "msdia140.dll registration could not be verified; ensure you are running as Administrator");
  spdlog::info("msdia140.dll registered successfully.");
}

}  // namespace zindle::cmd_helpers
