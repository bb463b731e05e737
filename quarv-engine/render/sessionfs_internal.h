#pragma once
// The parts of the session file system (sessionfs.h) shared by its two
// sources: the file system class itself (sessionfs_filesystem.cpp, built
// without RTTI so that the command line does not need DuckDB at start) and
// the installation and client marks (sessionfs.cpp), which reach DuckDB's
// client context.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "duckdb/common/file_opener.hpp"
#include "duckdb/common/file_system.hpp"
#include "quarv-engine/render/sessionfs.h"

namespace lumetra::render::sessionfs {

// The confinement of one instance: its temporary directory and run roots.
// Made only by InstallSessionFileSystem.
struct State final : SessionFileAccess {
  std::string temp_directory;
  mutable std::mutex mu;
  std::vector<std::string> roots;

  void SetRunRoots(const std::vector<std::string>& r) override {
    std::lock_guard lk(mu);
    roots = r;
  }
  std::string ScratchDirectory(const std::string& schema) const override {
    return temp_directory + "/session-" + schema;
  }
  std::vector<std::string> Roots() const {
    std::lock_guard lk(mu);
    return roots;
  }
};

// The schema of the client session whose query opens a file, or nullopt for
// the engine's own connections (sessionfs.cpp).
std::optional<std::string> ClientSchema(duckdb::optional_ptr<duckdb::FileOpener> opener);

// DuckDB's permission and I/O errors with `message` (sessionfs.cpp).
[[noreturn]] void ThrowPermissionError(const std::string& message);
[[noreturn]] void ThrowIOError(const std::string& message);

// The glob matches for which `reachable` holds, in order (sessionfs.cpp).
duckdb::vector<duckdb::OpenFileInfo> ReachableMatches(duckdb::vector<duckdb::OpenFileInfo> matches,
                                                      const std::function<bool(const std::string&)>& reachable);

// The session file system over `state` (sessionfs_filesystem.cpp).
duckdb::unique_ptr<duckdb::FileSystem> NewSessionFileSystem(std::shared_ptr<State> state);

}  // namespace lumetra::render::sessionfs
