#include "tessan-agent/systeminfo/darwin.h"

#include "tessan-agent/process/direct.h"
#include "tessan-agent/systeminfo/trim.h"

namespace lumetra::systeminfo {

using internal::TrimSpace;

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
  return TrimSpace(*out);
}

Result<std::string> DarwinSystemInfo::GetOSDescription() const {
  auto name = combinedOutput("sw_vers", "-productName");
  if (!name.ok()) return name.error();
  auto version = combinedOutput("sw_vers", "-productVersion");
  if (!version.ok()) return version.error();
  return TrimSpace(TrimSpace(*name) + " " + TrimSpace(*version));
}

}  // namespace lumetra::systeminfo
