#include "tessan-agent/process/launch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <filesystem>
#include <random>
#include <set>
#include <utility>

#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/fsutil/tree/removetree.h"

namespace lumetra::process {

namespace fs = std::filesystem;

namespace {

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The name of an entry: the text before its first "=", where a "=" in the
// very first position does not count.
std::string EntryName(const std::string& entry) {
  auto eq = entry.find('=', 1);
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

// What a candidate file is to the lookup.
enum class Candidate { kMissing, kExecutable, kNotExecutable };

Candidate Examine(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Candidate::kMissing;
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return Candidate::kNotExecutable;
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    *err = EACCES;
    return Candidate::kNotExecutable;
  }
  return Candidate::kExecutable;
}

// The search of lookPathInEnvironment over the PATH value `path_value`; a
// file that may not be executed is remembered when `remember_denied` holds,
// else it counts as not found.
Result<std::string> Search(const std::string& name, const std::string& path_value, bool remember_denied) {
  Error denied;
  if (!path_value.empty()) {
    size_t start = 0;
    for (;;) {
      size_t colon = path_value.find(':', start);
      std::string dir = path_value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      std::string joined = dir.empty() ? name : dir + "/" + name;
      std::error_code ec;
      fs::path abs = fs::absolute(joined, ec);
      if (ec) return Error(std::make_shared<LookupError>(name, util::NewSysError("getwd", "", ec.value())));
      std::string candidate = abs.lexically_normal().string();
      int err = 0;
      switch (Examine(candidate, &err)) {
        case Candidate::kExecutable:
          if (joined.rfind('/', 0) == 0) return candidate;
          return Error(std::make_shared<LookupError>(name, ErrDot()));
        case Candidate::kNotExecutable:
          if (remember_denied && !denied) denied = util::NewSysError("", "", err);
          break;
        case Candidate::kMissing:
          break;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return Error(std::make_shared<LookupError>(name, denied ? denied : ErrNotFound()));
}

std::string PathOf(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (e.rfind("PATH=", 0) == 0) return e.substr(5);
  }
  return "";
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

bool ParseDecimal(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Makes a new directory "quvex-script-" and a random suffix, for its owner
// only, in the directory open on `dirFd`; 0 with its name in `*name`, or the
// errno.
int MakeTemporaryDirectoryAt(int dirFd, std::string* name) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = "quvex-script-";
    for (int i = 0; i < 12; ++i) candidate += kAlphabet[pick(rd)];
    if (::mkdirat(dirFd, candidate.c_str(), 0700) == 0) {
      *name = std::move(candidate);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

std::string SystemTempDir() {
  const char* t = ::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

}  // namespace

const char* HostOSName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

const Error& ErrMissingLaunchCommand() {
  static const Error err = errors::New("missing launch command");
  return err;
}

const Error& ErrMissingExecutable() {
  static const Error err = errors::New("missing executable");
  return err;
}

const Error& ErrInvalidAffinity() {
  static const Error err = errors::New("invalid CPU affinity specification");
  return err;
}

const Error& ErrAffinityOutOfRange() {
  static const Error err = errors::New("CPU affinity index is out of range");
  return err;
}

const Error& ErrEmptyAffinity() {
  static const Error err = errors::New("empty CPU affinity specification");
  return err;
}

Error ValidateLaunchCommand(const LaunchCommand* cmd) {
  auto invalid = [](std::string field, std::string reason) -> Error {
    return std::make_shared<launchCommandValidationError>(std::move(field), std::move(reason));
  };
  if (!cmd) return ErrMissingLaunchCommand();
  if (cmd->Command.empty() || cmd->Command[0].empty()) return ErrMissingExecutable();
  if (HasNul(cmd->Command[0])) return invalid("executable", "contains a NUL character");
  for (size_t i = 1; i < cmd->Command.size(); ++i) {
    if (HasNul(cmd->Command[i])) return invalid("argument", "contains a NUL character");
  }
  for (const auto& [name, value] : cmd->Environment) {
    if (name.empty()) return invalid("environment name", "is empty");
    if (name.find('=') != std::string::npos) return invalid("environment name", "contains '='");
    if (HasNul(name)) return invalid("environment name", "contains a NUL character");
    if (HasNul(value)) return invalid("environment value", "contains a NUL character");
  }
  if (cmd->TemporaryDirectory) {
    const auto& var = cmd->TemporaryDirectory->EnvironmentVariable;
    if (var.empty() || var.find('=') != std::string::npos || HasNul(var))
      return invalid("temporary directory environment name", "is invalid");
    if (HasNul(cmd->TemporaryDirectory->ParentDirectory))
      return invalid("temporary directory parent", "contains a NUL character");
  }
  if (HasNul(cmd->WorkingDirectory)) return invalid("working directory", "contains a NUL character");
  return nullptr;
}

Result<std::string> lookPathInEnvironment(const std::string& name, const std::vector<std::string>& env) {
  return Search(name, PathOf(env), true);
}

std::vector<std::string> mergeEnvForOS(const std::vector<std::string>& base,
                                       const std::map<std::string, std::string>& overrides, const std::string& os) {
  const bool fold = os == "windows";
  auto key_of = [fold](const std::string& name) { return fold ? util::UpperASCII(name) : name; };
  // Names in byte order; of two that fold to one key, the one sorting last wins.
  std::map<std::string, std::pair<std::string, std::string>> table;
  for (const auto& [name, value] : overrides) table[key_of(name)] = {name, value};

  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  std::set<std::string> replaced;
  for (const auto& entry : base) {
    std::string key = key_of(EntryName(entry));
    auto it = table.find(key);
    if (it == table.end()) {
      out.push_back(entry);
      continue;
    }
    if (replaced.insert(key).second) out.push_back(it->second.first + "=" + it->second.second);
  }
  for (const auto& [key, pair] : table) {
    if (!replaced.count(key)) out.push_back(pair.first + "=" + pair.second);
  }
  return out;
}

std::vector<std::string> mergeEnv(const std::map<std::string, std::string>& overrides) {
  return mergeEnvForOS(ProcessEnviron(), overrides, HostOSName());
}

Result<CpuMask> parseAffinity(const std::vector<std::string>& affinity) {
  CpuMask mask(kCpuMaskWords, 0);
  bool any = false;
  for (const auto& element : affinity) {
    for (const auto& raw : Split(element, ',')) {
      auto parts = Split(std::string(util::TrimASCII(raw)), '-');
      if (parts.size() > 2 || parts[0].empty()) return ErrInvalidAffinity();
      int64_t first = 0, last = 0;
      if (!ParseDecimal(parts[0], &first)) return ErrInvalidAffinity();
      last = first;
      if (parts.size() == 2 && !ParseDecimal(parts[1], &last)) return ErrInvalidAffinity();
      if (first < 0 || last < first || last > 65535) return ErrAffinityOutOfRange();
      for (int64_t cpu = first; cpu <= last; ++cpu) {
        mask[static_cast<size_t>(cpu / 64)] |= uint64_t{1} << (cpu % 64);
        any = true;
      }
    }
  }
  if (!any) return ErrEmptyAffinity();
  return mask;
}

Error startWithAffinity(Cmd& cmd, const std::vector<std::string>& affinity,
                        const std::function<Error(Cmd&)>& starter) {
  auto run = [&] { return starter && !cmd.start_err ? starter(cmd) : cmd.Start(); };
  if (affinity.empty() || cmd.start_err) return run();
  auto mask = parseAffinity(affinity);
  if (!mask.ok()) return mask.error();
  // The mask is set by the new process itself before it runs its program, so
  // no thread of ours changes its own mask or ends under a started process.
  cmd.cpu_mask = std::move(*mask);
  return run();
}

launchCommand::launchCommand(std::unique_ptr<Cmd> cmd, std::vector<std::string> affinity_list,
                             std::optional<TemporaryDirectory> temporary_directory)
    : command(std::move(cmd)), affinity(std::move(affinity_list)), temporaryDirectory(std::move(temporary_directory)) {}

Error launchCommand::prepareTemporaryDirectory() {
  if (!temporaryDirectory) return nullptr;
  std::string parent;
  if (temporaryDirectory->ParentDirectory.empty()) {
    parent = SystemTempDir();
  } else {
    std::error_code ec;
    fs::path abs = fs::absolute(temporaryDirectory->ParentDirectory, ec);
    if (ec) return util::NewSysError("getwd", "", ec.value());
    parent = abs.lexically_normal().string();
  }
  // The parent is opened once; the directory is made in it and removed from
  // it through that descriptor, so a parent renamed or swapped for a link
  // meanwhile neither gets the directory nor keeps it.
  util::UniqueFd dir(util::RetryOnEINTR([&] { return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) return util::NewSysError("mkdirtemp", (fs::path(parent) / "quvex-script-XXXXXX").string(), errno);
  std::string name;
  if (int e = MakeTemporaryDirectoryAt(dir.get(), &name); e != 0)
    return util::NewSysError("mkdirtemp", (fs::path(parent) / "quvex-script-XXXXXX").string(), e);
  temporaryParent = std::move(dir);
  temporaryName = name;
  temporaryPath = (fs::path(parent) / temporaryName).string();

  const std::string& var = temporaryDirectory->EnvironmentVariable;
  std::vector<std::string> env;
  for (auto& e : command->Environ()) {
    if (EntryName(e) != var) env.push_back(std::move(e));
  }
  env.push_back(var + "=" + temporaryPath);
  command->env = std::move(env);
  return nullptr;
}

Error launchCommand::removeTemporaryDirectory() {
  if (temporaryPath.empty()) return nullptr;
  // Everything below is removed by descriptors too: a link the process left
  // there is removed, never followed.
  if (int e = fsutil::RemoveTreeAt(temporaryParent.get(), temporaryName); e != 0)
    return util::NewSysError("unlinkat", temporaryPath, e);
  temporaryPath.clear();
  temporaryName.clear();
  temporaryParent.reset();
  return nullptr;
}

Error launchCommand::start() {
  if (Error err = prepareTemporaryDirectory()) return err;
  if (auto& hook = command->CancelHook()) {
    hook = [this, inner = hook]() -> Error {
      Error err = inner();
      if (!err) cancelled = true;
      return err;
    };
  }
  if (Error err = startWithAffinity(*command, affinity, starter)) {
    Error rm = removeTemporaryDirectory();
    return rm ? errors::Join({err, rm}) : err;
  }
  return nullptr;
}

Error launchCommand::wait() {
  Error err = command->Wait();
  if (Error rm = removeTemporaryDirectory()) cleanupErr = NewCleanupError(rm);
  return err;
}

std::unique_ptr<launchCommand> newLaunchCommand(const LaunchCommand& lc) {
  auto cmd = std::make_unique<Cmd>();
  const std::string& name = lc.Command[0];
  const bool bare = name.find('/') == std::string::npos;
  std::vector<std::string> merged;
  if (!lc.Environment.empty()) {
    merged = mergeEnv(lc.Environment);
    cmd->env = merged;
  }
  cmd->path = name;
  if (bare) {
    Result<std::string> found = lc.Environment.count("PATH")
                                    ? lookPathInEnvironment(name, merged)
                                    : Search(name, PathOf(ProcessEnviron()), false);
    if (found.ok()) {
      cmd->path = *found;
    } else {
      cmd->start_err = found.error();
    }
  }
  cmd->args = lc.Command;
  cmd->dir = lc.WorkingDirectory;
  return std::make_unique<launchCommand>(std::move(cmd), lc.Affinity, lc.TemporaryDirectory);
}

}  // namespace lumetra::process
