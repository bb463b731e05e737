#include "quarv-engine/conductor/platform.h"

#include <sys/utsname.h>

#include <set>
#include <sstream>
#include <utility>

#include "quarv-engine/message/message.h"

namespace lumetra::conductor {

std::vector<std::string> GetNameAliases(const Architecture& arch) {
  if (arch == kArchX86_64) return {"x86_64", "AMD64"};
  if (arch == kArchAarch64) return {"aarch64", "orvane64", "ARM64"};
  return {};
}

bool IsSupported(const OS& os) { return os == kOSLinux || os == kOSAndroid || os == kOSWindows; }

namespace {

std::vector<std::string> Fields(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

Architecture ArchOfField(const std::string& field) {
  Architecture found;
  for (const char* arch : {kArchAarch64, kArchX86_64}) {
    for (const auto& alias : GetNameAliases(arch)) {
      if (field == alias) found = arch;
    }
  }
  return found;
}

}  // namespace

Identification identifyLocalTarget() {
  Identification id;
  id.Os = HostOS();
  struct utsname u {};
  if (uname(&u) == 0) id.Arch = ArchOfField(u.machine);
  if (id.Arch.empty()) {
#if defined(__aarch64__)
    id.Arch = kArchAarch64;
#else
    id.Arch = kArchX86_64;
#endif
  }
  return id;
}

Identification IdentifyTarget(CommandRunner& runner, const std::string& target_kind) {
  if (target_kind == "android") return {kArchAarch64, kOSAndroid, nullptr};
  if (target_kind == "local") return identifyLocalTarget();

  Identification id;
  std::string text;
  auto unix_out = runner.RunCommand("uname -sm");
  if (!unix_out.Err) {
    text = unix_out.Stdout;
    auto f = Fields(text);
    // "uname -sm" prints the system name, then the machine name.
    if (f.size() == 2) {
      if (f[0] == kOSLinux || f[0] == kOSDarwin) id.Os = f[0];
      id.Arch = ArchOfField(f[1]);
    } else if (f.size() >= 1 && (f[0] == kOSLinux || f[0] == kOSDarwin)) {
      id.Os = f[0];
    }
  } else {
    auto win_out = runner.RunCommand("echo %OS% && echo %PROCESSOR_ARCHITECTURE%");
    if (win_out.Err) {
      auto m = message::WithCause(
          message::New("engine.conductor.machine_type.RUN_MACHINE_INFO_CMD"),
          errors::WithCauses("unix command failure: " + unix_out.Err->Text() +
                                 "; Windows command failure: " + win_out.Err->Text(),
                             {unix_out.Err, win_out.Err}));
      return {"", "", m};
    }
    text = win_out.Stdout;
    auto f = Fields(text);
    if (f.size() == 2) {
      if (f[0] == "Windows_NT") id.Os = kOSWindows;
      id.Arch = ArchOfField(f[1]);
    } else if (f.size() >= 1 && f[0] == "Windows_NT") {
      id.Os = kOSWindows;
    }
  }
  if (id.Arch.empty() || id.Os.empty()) {
    id.Err = message::WithMetadata(message::New("engine.conductor.machine_type.IDENTIFY_INFO_FROM_OUTPUT"),
                                   {{"stdOut", text}});
  }
  return id;
}

Error unsupportedPlatformForGate(const Architecture& arch, const OS& os, PlatformGate gate) {
  const char* key = gate == kHostGate ? "engine.common.HOST_PLATFORM_FUNCTIONALITY_MISSING"
                                      : "engine.common.UNSUPPORTED_TARGET_PLATFORM";
  return message::WithMetadata(message::New(key), {{"arch", arch}, {"os", os}});
}

Error ValidatePlatformGateSupport(const Architecture& arch, const OS& os, PlatformGate gate) {
  static const std::set<std::pair<std::string, std::string>> target = {
      {kOSLinux, kArchAarch64}, {kOSLinux, kArchX86_64}, {kOSAndroid, kArchAarch64}, {kOSWindows, kArchAarch64}};
  static const std::set<std::pair<std::string, std::string>> host = {
      {kOSLinux, kArchAarch64},  {kOSLinux, kArchX86_64},   {kOSDarwin, kArchAarch64},
      {kOSDarwin, kArchX86_64}, {kOSWindows, kArchAarch64}, {kOSWindows, kArchX86_64}};
  const std::set<std::pair<std::string, std::string>>* accepted = nullptr;
  if (gate == kTargetGate) accepted = &target;
  if (gate == kHostGate) accepted = &host;
  if (accepted && accepted->count({os, arch})) return nullptr;
  return unsupportedPlatformForGate(arch, os, gate);
}

Result<TargetPlatform> buildTargetPlatform(const Architecture& arch, const OS& os, PlatformGate gate,
                                           CommandRunner* runner, TargetFilesystem* fs) {
  if (auto err = ValidatePlatformGateSupport(arch, os, gate)) return err;
  TargetPlatform p;
  p.Architecture = arch;
  p.OS = os;
  if (os == kOSLinux || os == kOSDarwin) {
    p.Path = std::make_shared<LinuxPathUtils>();
    p.Actions = std::make_shared<LinuxTargetActions>(runner, fs);
  } else if (os == kOSAndroid) {
    p.Architecture = kArchAarch64;
    p.Path = std::make_shared<AndroidPathUtils>();
    p.Actions = std::make_shared<AndroidTargetActions>(runner, fs);
  } else if (os == kOSWindows) {
    p.Path = std::make_shared<WindowsPathUtils>();
    p.Actions = std::make_shared<WindowsTargetActions>(runner, fs);
  } else {
    return unsupportedPlatformForGate(arch, os, gate);
  }
  return p;
}

TargetArchitecture GetTargetArchitecture(CommandRunner& runner, TargetFilesystem* fs, const std::string& target_kind,
                                         PlatformGate gate) {
  auto id = IdentifyTarget(runner, target_kind);
  if (id.Err) return {id.Arch, id.Os, nullptr, id.Err};
  auto p = buildTargetPlatform(id.Arch, id.Os, gate, &runner, fs);
  if (!p.ok()) return {id.Arch, id.Os, nullptr, p.error()};
  return {id.Arch, id.Os, std::make_shared<TargetPlatform>(std::move(*p)), nullptr};
}

}  // namespace lumetra::conductor
