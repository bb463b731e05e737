#pragma once
// Operating-system and architecture words, the platform gates that say which
// pairs an operation accepts, target identification through a command runner,
// and the target platform built from them.

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/pathutils.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::conductor {

using Architecture = std::string;
using OS = std::string;

inline constexpr const char* kArchAarch64 = "aarch64";
inline constexpr const char* kArchX86_64 = "x86_64";
inline constexpr const char* kOSLinux = "Linux";
inline constexpr const char* kOSDarwin = "Darwin";
inline constexpr const char* kOSWindows = "Windows";
inline constexpr const char* kOSAndroid = "Android";

// The spellings under which an architecture shows up in system output.
std::vector<std::string> GetNameAliases(const Architecture& arch);
// Linux, Android and Windows.
bool IsSupported(const OS& os);

struct PlatformConfiguration {
  conductor::Architecture Architecture;
  conductor::OS OS;
};

using PlatformGate = int;
inline constexpr PlatformGate kTargetGate = 0;
inline constexpr PlatformGate kHostGate = 1;

// The identified platform with the path conventions and actions of its
// operating system. The actions refer to the connection's runner and file
// system without owning them.
struct TargetPlatform : PlatformConfiguration {
  std::shared_ptr<const PathUtilities> Path;
  std::shared_ptr<const TargetActions> Actions;
};

struct Identification {
  Architecture Arch;
  OS Os;
  Error Err;
};

// Identifies a target: "android" and "local" need no command; anything else
// runs "uname -sm", then the Windows interpreter's probe when that fails.
Identification IdentifyTarget(CommandRunner& runner, const std::string& target_kind);
// The platform this program runs on.
Identification identifyLocalTarget();

Error ValidatePlatformGateSupport(const Architecture& arch, const OS& os, PlatformGate gate);
Error unsupportedPlatformForGate(const Architecture& arch, const OS& os, PlatformGate gate);

Result<TargetPlatform> buildTargetPlatform(const Architecture& arch, const OS& os, PlatformGate gate,
                                           CommandRunner* runner, TargetFilesystem* fs);

struct TargetArchitecture {
  Architecture Arch;
  OS Os;
  std::shared_ptr<TargetPlatform> Platform;  // null on error
  Error Err;
};
TargetArchitecture GetTargetArchitecture(CommandRunner& runner, TargetFilesystem* fs, const std::string& target_kind,
                                         PlatformGate gate);

}  // namespace lumetra::conductor
