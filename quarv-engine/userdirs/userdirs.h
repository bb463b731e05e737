#pragma once
// Where the command line and the engine daemon keep per-user files, following
// the XDG base-directory rules under the product's directory name:
//
//   configuration: quvex.yml, the local TLS authority, settings.json,
//                  targets.json                 (QUVEXD_CONFIG_DIR, XDG_CONFIG_HOME)
//   data:          stored runs and extensions   (QUVEXD_DATA_DIR, XDG_DATA_HOME)
//   state:         daemon.json and its locks, the PID file, daemon logs
//                                                (XDG_STATE_HOME)
//
// Only the configuration directory honours the user who started the program
// through sudo. Nothing here creates a directory, and everything is computed
// afresh at each call from the environment (an empty variable counts as
// unset).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::userdirs {

// The user who launched the program through sudo.
struct LaunchUserInfo {
  std::string HomeDir;  // from that user's record in the user database; empty
                        // when the record names none, or no directory is there
  int64_t UID = 0;      // SUDO_UID
  int64_t GID = 0;      // SUDO_GID

  bool operator==(const LaunchUserInfo&) const = default;
};

// QUVEXD_CONFIG_DIR unchanged when set; else <launch user home>/.config/quvexd
// under sudo; else <XDG_CONFIG_HOME>/quvexd or <home>/.config/quvexd.
Result<std::string> ConfigDir();
// QUVEXD_DATA_DIR unchanged when set; else DefaultDataDir("quvexd").
Result<std::string> DataDir();
// <XDG_STATE_HOME>/quvexd or <home>/.local/state/quvexd.
Result<std::string> StateDir();
// <XDG_DATA_HOME>/<name> or <home>/.local/share/<name>.
Result<std::string> DefaultDataDir(const std::string& name);

// True when `path`, cleaned, is the default configuration directory (the
// XDG rule alone, ignoring QUVEXD_CONFIG_DIR and sudo); false when that
// default cannot be computed.
bool IsDefaultConfigDir(const std::string& path);

// <home>/.config/quvexd, or "" for an empty home; reads no environment.
std::string ConfigDirForHome(const std::string& home);

// The sudo invoker when the process runs with effective user id 0 and
// SUDO_UID and SUDO_GID are decimal integers naming a known user (looked up
// by SUDO_UID, else by SUDO_USER). Never fails: any problem means none.
// A user whose record names a home that is not a directory (the system's
// accounts, whose home is "/nonexistent") has no folders of their own: the
// home is empty, and the defaults stay those of the user running this.
std::optional<LaunchUserInfo> LaunchUser();

// The home of the user this program acts for, found the same way by every
// part that looks for a file of the user's home (SSH keys, known hosts, a
// "~" in a path): the sudo invoker's (LaunchUser) when there is one with a
// home, as ConfigDir uses; else HOME; else the home of the effective user's
// record in the user database. None when all three are missing.
std::optional<std::string> UserHomeDir();

// The product's directory name ("quvexd").
const std::string& DirName();

namespace testhooks {

// Stand-ins for the effective user id and the user database, for tests.
struct Platform {
  std::function<uid_t()> EffectiveUID;
  // Home directory of the user with this id text / name; nullopt when unknown.
  std::function<std::optional<std::string>(const std::string& uid)> HomeByID;
  std::function<std::optional<std::string>(const std::string& name)> HomeByName;
  // Whether a directory is at the path.
  std::function<bool(const std::string& path)> IsDirectory;
};

// Installs `platform` (members left empty keep the real behaviour); nullptr
// restores the real platform.
void SetPlatform(const Platform* platform);

}  // namespace testhooks

}  // namespace lumetra::userdirs
