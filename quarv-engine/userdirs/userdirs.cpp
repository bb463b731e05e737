/*
 * Resolves per-user directories from environment variables, the sudo invoker and the user
 * database. Configuration tries its override, then the invoker's home, then the XDG variable, then
 * HOME; data and state have no invoker step. The invoker lookup and the general home lookup take a
 * copy of the test hooks under a mutex and use the system calls for hooks left empty. A directory
 * lookup fails only when it falls through to HOME and HOME is missing.
 */
#include "quarv-engine/userdirs/userdirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::userdirs {
namespace {

// Guards the pointer below, not the object it points to. That object is not owned: whoever
// installs it must keep it alive until it is replaced.
std::mutex g_platform_mu;
const testhooks::Platform* g_platform = nullptr;

// Returns a copy so that the hooks run after the lock is released. With nothing installed the copy
// has empty hooks, which callers replace by the real lookups.
testhooks::Platform CurrentPlatform() {
  std::lock_guard<std::mutex> lk(g_platform_mu);
  return g_platform ? *g_platform : testhooks::Platform{};
}

// An environment variable; unset and empty are alike.
std::optional<std::string> Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string EnvPrefix() {
  std::string p = terminology::GetEnvVarPrefix();
  // The unsigned char parameter matters: passing a negative char to toupper is undefined.
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::toupper(c); });
  return p;
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseDecimal(const std::string& s) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // Catches both the empty string and a lone sign.
  if (v.empty()) return std::nullopt;
  // Parsed as unsigned, so from_chars refuses a second sign, as in "+-5".
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), u);
  // The end check refuses trailing text such as "12x"; the error code covers overflow and a
  // missing digit.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  // Keeps the cast and the negation below from overflowing. The smallest int64_t is refused too,
  // as its magnitude is one above the limit.
  if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
}

// Keeps two cases apart: no record gives nullopt, a record without a home gives "". LaunchUser
// tries the user's name only after the first.
std::optional<std::string> HomeFromRecord(struct passwd* pw) {
  if (!pw) return std::nullopt;
  return std::string(pw->pw_dir ? pw->pw_dir : "");
}

std::optional<std::string> RealHomeByID(const std::string& uid_text) {
  auto id = ParseDecimal(uid_text);
  // Without the range check the cast below would wrap: with a 32-bit uid_t, 4294967296 would look
  // up user 0.
  if (!id || *id < 0 || *id > static_cast<int64_t>(static_cast<uid_t>(-1))) return std::nullopt;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  // An unknown id returns 0 with `out` null; a nonzero result, including a buffer that is too
  // small, also counts as unknown. The record's strings live in `buf`, so the home is copied
  // before returning.
  if (::getpwuid_r(static_cast<uid_t>(*id), &pw, buf.data(), buf.size(), &out) != 0) return std::nullopt;
  return HomeFromRecord(out);
}

std::optional<std::string> RealHomeByName(const std::string& name) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out) != 0) return std::nullopt;
  return HomeFromRecord(out);
}

// The current process user's home directory: HOME.
Result<std::string> HomeDir() {
  auto home = Env("HOME");
  if (!home) return errors::New("$HOME is not defined");
  return *home;
}

Result<std::string> JoinHomeDir(std::initializer_list<std::string_view> elems) {
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  std::string joined = *home;
  for (auto e : elems) {
    joined += '/';
    joined += e;
  }
  return util::CleanPath(joined);
}

Result<std::string> DefaultConfigDir() {
  if (auto xdg = Env("XDG_CONFIG_HOME")) return util::JoinPath({*xdg, DirName()});
  return JoinHomeDir({".config", DirName()});
}

}  // namespace

// Read once per process; the returned reference stays valid from then on.
const std::string& DirName() {
  static const std::string name = terminology::GetDaemonDirName();
  return name;
}

namespace testhooks {

void SetPlatform(const Platform* platform) {
  std::lock_guard<std::mutex> lk(g_platform_mu);
  g_platform = platform;
}

}  // namespace testhooks

std::optional<LaunchUserInfo> LaunchUser() {
  const auto platform = CurrentPlatform();
  const uid_t euid = platform.EffectiveUID ? platform.EffectiveUID() : ::geteuid();
  // The sudo variables count only for effective user id 0, so setting them as an ordinary user
  // changes nothing.
  if (euid != 0) return std::nullopt;

  const char* uid_env = std::getenv("SUDO_UID");
  const char* gid_env = std::getenv("SUDO_GID");
  const char* user_env = std::getenv("SUDO_USER");
  const std::string uid_text = std::string(util::TrimASCII(uid_env ? uid_env : ""));
  const std::string gid_text = std::string(util::TrimASCII(gid_env ? gid_env : ""));
  const std::string user = std::string(util::TrimASCII(user_env ? user_env : ""));
  // Both ids are required, although only the user id takes part in the lookup.
  if (uid_text.empty() || gid_text.empty()) return std::nullopt;
  auto uid = ParseDecimal(uid_text);
  auto gid = ParseDecimal(gid_text);
  if (!uid || !gid) return std::nullopt;

  auto by_id = platform.HomeByID ? platform.HomeByID : RealHomeByID;
  auto by_name = platform.HomeByName ? platform.HomeByName : RealHomeByName;
  std::optional<std::string> home = by_id(uid_text);
  // The name is tried only when the id is unknown. A record found with an empty home ends the
  // search.
  if (!home && !user.empty()) home = by_name(user);
  if (!home) return std::nullopt;
  std::function<bool(const std::string&)> is_dir = platform.IsDirectory;
  if (!is_dir) {
    is_dir = [](const std::string& path) {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
  }
  // Clears the home but keeps the ids, so callers still learn who the invoker is and fall back to
  // other homes.
  if (!home->empty() && !is_dir(*home)) home->clear();
  return LaunchUserInfo{*home, *uid, *gid};
}

std::optional<std::string> UserHomeDir() {
  if (auto user = LaunchUser(); user && !user->HomeDir.empty()) return user->HomeDir;
  if (auto home = Env("HOME")) return *home;
  const auto platform = CurrentPlatform();
  const uid_t euid = platform.EffectiveUID ? platform.EffectiveUID() : ::geteuid();
  auto by_id = platform.HomeByID ? platform.HomeByID : RealHomeByID;
  // Reached without a usable invoker home or HOME; the id is the effective one, so root gets
  // root's home.
  auto home = by_id(std::to_string(euid));
  if (home && !home->empty()) return home;
  return std::nullopt;
}

Result<std::string> ConfigDir() {
  if (auto dir = Env(EnvPrefix() + "_CONFIG_DIR")) return *dir;
  if (auto user = LaunchUser(); user && !user->HomeDir.empty()) {
    return util::JoinPath({user->HomeDir, ".config", DirName()});
  }
  return DefaultConfigDir();
}

Result<std::string> DataDir() {
  // Returned as given, neither cleaned nor extended with the directory name.
  if (auto dir = Env(EnvPrefix() + "_DATA_DIR")) return *dir;
  return DefaultDataDir(DirName());
}

Result<std::string> DefaultDataDir(const std::string& name) {
  if (auto xdg = Env("XDG_DATA_HOME")) return util::JoinPath({*xdg, name});
  return JoinHomeDir({".local", "share", name});
}

Result<std::string> StateDir() {
  if (auto xdg = Env("XDG_STATE_HOME")) return util::JoinPath({*xdg, DirName()});
  return JoinHomeDir({".local", "state", DirName()});
}

bool IsDefaultConfigDir(const std::string& path) {
  auto def = DefaultConfigDir();
  // Without a home there is no default, so no path can match.
  if (!def.ok()) return false;
  return util::CleanPath(path) == util::CleanPath(*def);
}

std::string ConfigDirForHome(const std::string& home) {
  if (home.empty()) return "";
  return util::JoinPath({home, ".config", DirName()});
}

}  // namespace lumetra::userdirs
