#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/systeminfo/systeminfo.h"

namespace lumetra::systeminfo {
namespace {

constexpr std::size_t kMaxStatusLine = 65536;

// A process can end while its files are read; that is a failed read, never
// an exception.
bool ReadWhole(const std::string& path, std::string* out) {
  auto data = util::ReadSmallFile(path);
  if (!data.ok()) return false;
  *out = std::move(*data);
  return true;
}

bool ParsePid(const std::string& name, int32_t* pid) {
  if (name.empty()) return false;
  const char* b = name.data();
  const char* e = b + name.size();
  if (*b == '+') ++b;  // a signed decimal number may carry either sign
  auto [p, ec] = std::from_chars(b, e, *pid);
  return ec == std::errc() && p == e && b != e;
}

}  // namespace

Result<std::string> LookupUserName(const std::string& uid) {
  uint32_t id = 0;
  auto [p, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), id);
  if (uid.empty() || ec != std::errc() || p != uid.data() + uid.size())
    return errors::New("invalid user id \"" + uid + "\"");
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(id, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return util::NewSysError("getpwuid", uid, rc);
  if (found == nullptr) return errors::New("unknown userid " + uid);
  return std::string(found->pw_name);
}

LinuxSystemInfo::LinuxSystemInfo(std::string root, UserResolver ur, std::shared_ptr<const CPUTopologyProvider> topology)
    : root_(std::move(root)), ur_(std::move(ur)), topology_(std::move(topology)) {
  if (!topology_) topology_ = std::make_shared<SysfsCPUTopologyProvider>(root_);
}

std::string LinuxSystemInfo::ProcPath(const std::string& pid_dir, const char* file) const {
  return util::JoinPath({root_, "proc", pid_dir, file});
}

LinuxSystemInfo::Status LinuxSystemInfo::ParseStatus(const std::string& pid_dir) const {
  Status st;
  std::ifstream in(ProcPath(pid_dir, "status"));
  if (!in) return st;
  bool have_name = false, have_uid = false, have_state = false;
  std::string line;
  while (!(have_name && have_uid && have_state) && std::getline(in, line)) {
    if (line.size() > kMaxStatusLine) break;
    if (line.rfind("Name:", 0) == 0) {
      st.name = std::string(util::TrimASCII(std::string_view(line).substr(5)));
      have_name = true;
    } else if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      fields >> st.uid;
      have_uid = true;
    } else if (line.rfind("State:", 0) == 0) {
      std::string rest = std::string(util::TrimASCII(std::string_view(line).substr(6)));
      if (!rest.empty()) {
        st.state = rest.substr(0, 1);
        have_state = true;
      }
    }
  }
  return st;
}

std::string LinuxSystemInfo::ParseComm(const std::string& pid_dir) const {
  std::string data;
  if (!ReadWhole(ProcPath(pid_dir, "comm"), &data)) return "";
  return std::string(util::TrimASCII(data));
}

std::string LinuxSystemInfo::ParseCmdline(const std::string& pid_dir) const {
  std::string data;
  if (!ReadWhole(ProcPath(pid_dir, "cmdline"), &data)) return "";
  std::string out;
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    if (end > start) {
      if (!out.empty()) out += ' ';
      out.append(data, start, end - start);
    }
    start = end + 1;
  }
  return out;
}

bool LinuxSystemInfo::MayAttach(const std::string& pid_dir) const {
  const int fd = util::RetryOnEINTR(
      [&] { return ::open(ProcPath(pid_dir, "environ").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Result<std::vector<ProcessInfo>> LinuxSystemInfo::ListProcesses() const {
  const std::string proc = util::JoinPath({root_, "proc"});
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr)
    return message::Wrap("agent.grpcserver.api_target_agent.LIST_PROCESSES", util::NewSysError("open", proc, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0)
    return message::Wrap("agent.grpcserver.api_target_agent.LIST_PROCESSES",
                         util::NewSysError("readdirent", proc, read_errno));

  std::map<std::string, std::string> users;  // uid text -> name, failures as ""
  std::vector<ProcessInfo> out;
  for (const auto& name : names) {
    int32_t pid = 0;
    if (!ParsePid(name, &pid)) continue;
    struct stat sb {};
    if (::stat((proc + "/" + name).c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) continue;
    Status st = ParseStatus(name);
    if (st.state != "R" && st.state != "S") continue;
    auto it = users.find(st.uid);
    if (it == users.end()) {
      auto user = ur_(st.uid);
      it = users.emplace(st.uid, user.ok() ? user.value() : std::string()).first;
    }
    ProcessInfo p;
    p.Pid = pid;
    p.User = it->second;
    p.Name = st.name.empty() ? ParseComm(name) : st.name;
    if (MayAttach(name)) p.CmdLine = ParseCmdline(name);
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.Pid < b.Pid; });
  return out;
}

}  // namespace lumetra::systeminfo
