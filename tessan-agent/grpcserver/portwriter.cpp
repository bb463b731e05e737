#include "tessan-agent/grpcserver/portwriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/filetransfer/filetransfer.h"

namespace lumetra::grpcserver {

std::string PortAnnouncement(int port, const std::string& token) {
  std::string out = fmt::format("{}\n", port);
  if (!token.empty()) out += token + "\n";
  return out;
}

std::string PortFileDirectory(const std::string& dir) {
  if (!dir.empty()) return dir;
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string TemporariesRecordPath(const std::string& dir) {
  return fmt::format("{}/{}_{}.tempfiles", PortFileDirectory(dir), terminology::GetAgentBinaryName(), ::getpid());
}

FilePortWriter::FilePortWriter(const std::string& dir, std::string token) : token_(std::move(token)) {
  filename_ = fmt::format("{}/{}_{}.port", PortFileDirectory(dir), terminology::GetAgentBinaryName(), ::getpid());
}

Error FilePortWriter::Write(int port) { return util::WriteFileAtomic(filename_, PortAnnouncement(port, token_), 0600); }

Error FilePortWriter::Remove() {
  if (::unlink(filename_.c_str()) != 0 && errno != ENOENT) return util::NewSysError("remove", filename_, errno);
  return nullptr;
}

Error TerminalPortWriter::Write(int port) {
  std::ostream& out = out_ ? *out_ : std::cout;
  out << PortAnnouncement(port, token_);
  out.flush();
  if (!out) return errors::New("write port to standard output failed");
  return nullptr;
}

Error LoggingPortWriter::Write(int port) {
  logging::ProcessLogger()->WithField("port", port).Info("Server port chosen");
  return nullptr;
}

Error CompositePortWriter::Write(int port) {
  std::vector<Error> errs;
  for (const auto& w : Writers) {
    if (w) errs.push_back(w->Write(port));
  }
  return errors::Join(std::move(errs));
}

Error CompositePortWriter::Remove() {
  std::vector<Error> errs;
  for (const auto& w : Writers) {
    if (w) errs.push_back(w->Remove());
  }
  return errors::Join(std::move(errs));
}

std::shared_ptr<PortWriter> NewFilePortWriter(const std::string& dir, std::string token) {
  return std::make_shared<FilePortWriter>(dir, std::move(token));
}

namespace {

std::optional<pid_t> ParsePid(std::string_view digits) {
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

enum class Leftover { kPortFile, kPortTemporary, kRecord };

// The agent's pid and the kind of file when `name` is one an agent writes
// in the port-file directory.
std::optional<std::pair<pid_t, Leftover>> LeftoverName(std::string_view name) {
  const std::string prefix = terminology::GetAgentBinaryName() + "_";
  if (StartsWith(name, "." + prefix)) {
    // ".quvex-agent_<pid>.port.<pid>-<digits>.tmp", the atomic write's
    // temporary (".quvex-agent_<pid>.port.<digits>.tmp" from older agents).
    std::string_view rest = name.substr(prefix.size() + 1);
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto pid = ParsePid(rest.substr(0, dot));
    std::string_view tail = rest.substr(dot);
    if (!pid || !StartsWith(tail, ".port.") || !EndsWith(tail, ".tmp")) return std::nullopt;
    const std::string port_file = prefix + std::string(rest.substr(0, dot)) + ".port";
    if (util::TempNameWriter(name, port_file) != *pid && !AllDigits(tail.substr(6, tail.size() - 6 - 4))) {
      return std::nullopt;
    }
    return std::make_pair(*pid, Leftover::kPortTemporary);
  }
  if (!StartsWith(name, prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto pid = ParsePid(rest.substr(0, dot));
  if (!pid) return std::nullopt;
  if (rest.substr(dot) == ".port") return std::make_pair(*pid, Leftover::kPortFile);
  if (rest.substr(dot) == ".tempfiles") return std::make_pair(*pid, Leftover::kRecord);
  return std::nullopt;
}

std::string ProcFile(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

std::string WithoutDeletedMark(std::string path) {
  static const std::string mark = " (deleted)";
  if (EndsWith(path, mark)) path.resize(path.size() - mark.size());
  return path;
}

std::string LastElement(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

bool RunsAnAgent(pid_t pid, uid_t owner) {
  std::ifstream status(ProcFile(pid, "status"));
  if (!status) {
    // Gone; anything else that hides the process keeps its files.
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 || errno != ENOENT;
  }
  bool ownerMatches = false;
  std::string line;
  while (std::getline(status, line)) {
    if (StartsWith(line, "State:")) {
      std::istringstream fields(line.substr(6));
      std::string state;
      fields >> state;
      if (state == "Z" || state == "X") return false;
    } else if (StartsWith(line, "Uid:")) {
      std::istringstream fields(line.substr(4));
      long long id;
      while (fields >> id) ownerMatches = ownerMatches || static_cast<uid_t>(id) == owner;
    }
  }
  if (!ownerMatches) return false;

  const std::string& agent = terminology::GetAgentBinaryName();
  std::error_code ec;
  const std::string exeLink = ProcFile(pid, "exe");
  char target[4096];
  ssize_t n = ::readlink(exeLink.c_str(), target, sizeof target - 1);
  if (n < 0) return errno != ENOENT;  // a kernel thread has none
  target[n] = '\0';
  if (StartsWith(LastElement(WithoutDeletedMark(target)), agent)) return true;
  // This program under another name (a link to it).
  struct stat theirs {}, ours {};
  if (::stat(exeLink.c_str(), &theirs) == 0 && ::stat("/proc/self/exe", &ours) == 0 &&
      theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino)
    return true;
  std::ifstream cmdline(ProcFile(pid, "cmdline"));
  std::string argv0;
  std::getline(cmdline, argv0, '\0');
  return StartsWith(LastElement(argv0), agent);
}

void RemoveLeftoversOfDeadAgents(const std::string& dir, std::chrono::system_clock::time_point before) {
  const std::string d = PortFileDirectory(dir);
  auto log = logging::ProcessLogger();
  DIR* listing = ::opendir(d.c_str());
  if (!listing) {
    // A missing directory is reported when the port file is written.
    return;
  }
  struct Found {
    std::string name;
    pid_t pid;
    Leftover kind;
  };
  std::vector<Found> found;
  while (struct dirent* e = ::readdir(listing)) {
    if (auto what = LeftoverName(e->d_name)) found.push_back({e->d_name, what->first, what->second});
  }
  const int dfd = ::dirfd(listing);
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  for (const auto& f : found) {
    struct stat st {};
    if (::fstatat(dfd, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me || ModTime(st) >= before) continue;
    if (f.pid != self && RunsAnAgent(f.pid, st.st_uid)) continue;
    const std::string path = d + "/" + f.name;
    if (f.kind == Leftover::kRecord) {
      std::vector<std::string> removed;
      Error err = filetransfer::RemoveRecordedTemporaries(path, before, &removed);
      for (const auto& r : removed)
        log->WithFields({{"path", r}, {"pid", f.pid}}).Info("Removed a temporary file of an agent that no longer runs");
      if (err) log->WithError(err).WithField("path", path).Warn("Failed to remove the temporary files of a dead agent");
      continue;
    }
    if (::unlinkat(dfd, f.name.c_str(), 0) != 0) {
      if (errno != ENOENT)
        log->WithError(util::NewSysError("remove", path, errno)).Warn("Failed to remove a file of a dead agent");
      continue;
    }
    log->WithFields({{"path", path}, {"pid", f.pid}}).Info("Removed a file left behind by an agent that no longer runs");
  }
  ::closedir(listing);
}

}  // namespace lumetra::grpcserver
