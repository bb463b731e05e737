#include "tessan-agent/systeminfo/darwin.h"

#include "quarv-engine/util/ascii/ascii.h"
#include "tessan-agent/process/direct.h"

namespace lumetra::systeminfo {

Result<std::string> DarwinSystemInfo::combinedOutput(const std::string& name, const std::string& arg) const {
  process::LaunchCommand lc;
  lc.Command = {name, arg};
  lc.Environment = environment_;
  auto [result, err] = process::RunDirectCommand(Context::Background(), lc);
  if (err) return err;
  if (!result) return errors::New(name + " " + arg + " did not run");
  return result->Stdout + result->Stderr;
}

Result<std::string> DarwinSystemInfo::GetKernelVersion() const {
  auto out = combinedOutput("uname", "-r");
  if (!out.ok()) return out.error();
  return std::string(util::TrimASCII(*out));
}

Result<std::string> DarwinSystemInfo::GetOSDescription() const {
  auto name = combinedOutput("sw_vers", "-productName");
  if (!name.ok()) return name.error();
  auto version = combinedOutput("sw_vers", "-productVersion");
  if (!version.ok()) return version.error();
  return std::string(util::TrimASCII(std::string(util::TrimASCII(*name)) + " " + std::string(util::TrimASCII(*version))));
}

}  // namespace lumetra::systeminfo
