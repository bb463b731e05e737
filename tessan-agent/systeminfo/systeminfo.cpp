#include "tessan-agent/systeminfo/systeminfo.h"

#include <fstream>
#include <iterator>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/process/direct.h"

namespace lumetra::systeminfo {
namespace {

#if defined(__ANDROID__)
constexpr const char* kBuildOS = "android";
#else
constexpr const char* kBuildOS = "linux";
#endif
#if defined(__x86_64__)
constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kBuildArch = "orvane64";
#else
constexpr const char* kBuildArch = "unknown";
#endif

constexpr const char* kPrettyNamePattern = R"re((?m)^PRETTY_NAME="(?P<description>.+)"$)re";

}  // namespace

Result<OSType> ToOSType(const std::string& name) {
  if (name == "linux" || name == "darwin" || name == "android" || name == "windows") return name;
  return errors::New("unsupported OS: " + name);
}

Result<ArchType> ToArchType(const std::string& name) {
  if (name == "amd64" || name == "orvane64") return name;
  return errors::New("unsupported architecture: " + name);
}

Result<PlatformType> GetPlatformType() {
  auto arch = ToArchType(kBuildArch);
  if (!arch.ok()) return arch.error();
  auto os = ToOSType(kBuildOS);
  if (!os.ok()) return os.error();
  return PlatformType{os.value(), arch.value()};
}

Result<std::string> LinuxSystemInfo::GetKernelVersion() const {
  process::LaunchCommand lc;
  lc.Command = {"uname", "-r"};
  auto [result, err] = process::RunDirectCommand(Context::Background(), lc);
  if (err) return err;
  if (!result) return errors::New("uname -r did not run");
  if (result->Rc != 0) return errors::New("exit status " + std::to_string(result->Rc));
  return std::string(util::TrimASCII(result->Stdout));
}

Result<std::string> FindPrettyName(const std::string& text) {
  // Multi-line mode: every line is a candidate; "." does not cross a line
  // break, so the value is what lies between the first and the last quote.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    constexpr std::string_view kPrefix = "PRETTY_NAME=\"";
    if (line.size() >= kPrefix.size() + 2 && line.substr(0, kPrefix.size()) == kPrefix && line.back() == '"')
      return std::string(line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return errors::New("'" + std::string(kPrettyNamePattern) + "' did not match any substring of '" + text + "'");
}

Result<std::string> LinuxSystemInfo::GetOSDescription() const {
  const std::string path = util::JoinPath({root_, "etc/os-release"});
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Wrap("failed to read /etc/os-release", util::NewSysError("open", path, errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return errors::Wrap("failed to read /etc/os-release", util::NewSysError("read", path, EIO));
  return FindPrettyName(text);
}

Result<TargetInfo> GetTargetInfo(const SystemInfo& si, const PrivilegeChecker& checker) {
  auto unsupported = [](const Error& cause) { return errors::Wrap("platform not supported", cause); };
  TargetInfo info;
  auto platform = GetPlatformType();
  if (!platform.ok()) return unsupported(platform.error());
  info.Platform = platform.value();
  auto kernel = si.GetKernelVersion();
  if (!kernel.ok()) return unsupported(kernel.error());
  info.KernelVersion = kernel.value();
  auto root = checker.IsPrivileged();
  if (!root.ok()) return unsupported(root.error());
  info.IsRoot = root.value();
  auto log = logging::ProcessLogger();
  auto desc = si.GetOSDescription();
  if (desc.ok()) {
    info.OSDescription = desc.value();
  } else {
    log->Warn("Failed to get OS info: " + errors::TextOf(desc.error()));
  }
  auto topo = si.GetCPUTopology();
  if (topo.ok()) {
    info.Topology = topo.value();
  } else {
    log->Warn("Failed to get CPU topology: " + errors::TextOf(topo.error()));
  }
  return info;
}

}  // namespace lumetra::systeminfo
