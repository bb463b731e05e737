#pragma once
// The parts of the session file system (sessionfs.h) shared by its two
// sources: the file system class itself (sessionfs_filesystem.cpp, built
// without RTTI so that the command line does not need DuckDB at start) and
// the installation and client marks (sessionfs.cpp), which reach DuckDB's
// client context.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "duckdb/common/file_opener.hpp"
#include "duckdb/common/file_system.hpp"
#include "quarv-engine/render/sessionfs.h"

namespace lumetra::render::sessionfs {

// A directory opened once (O_PATH), closed with the last holder; `fd` is -1
// when it could not be opened.
struct OpenDirectory {
  std::string path;
  int fd = -1;
  OpenDirectory(std::string p, int f) : path(std::move(p)), fd(f) {}
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  ~OpenDirectory();
};

// What a file or directory counts at least: one block, however few it
// holds (an empty file takes an inode and a directory entry).
inline constexpr uint64_t kEntryLeastBytes = 4096;

// The files and directories of all scratch directories of one instance,
// bounded by `limit` (0 is none).
class EntryPool {
 public:
  explicit EntryPool(uint64_t limit) : limit_(limit) {}
  EntryPool(const EntryPool&) = delete;
  EntryPool& operator=(const EntryPool&) = delete;
  // Takes one entry; false (and nothing taken) at the limit.
  bool Take();
  // What the pool holds changed by `delta` entries, whatever the limit.
  void Add(int64_t delta);
  uint64_t limit() const { return limit_; }
  uint64_t Used() const;

 private:
  const uint64_t limit_;
  mutable std::mutex mu_;
  uint64_t used_ = 0;
};

// The disk space a set of files and directories takes, bounded: the blocks
// each holds on disk (by device and inode, each at least kEntryLeastBytes),
// the bytes of writes under way, which are reserved before they are made,
// and the number of entries. `limit` and `entry_limit` 0 are no bound.
// What it holds counts against the shared total as kept files (`kept`) or
// as spill, and its entries against the instance's pool, when given.
class Budget {
 public:
  explicit Budget(uint64_t limit, uint64_t entry_limit = 0, std::shared_ptr<DiskTotal> total = nullptr,
                  bool kept = true, std::shared_ptr<EntryPool> pool = nullptr)
      : limit_(limit), entry_limit_(entry_limit), total_(std::move(total)), kept_(kept), pool_(std::move(pool)) {}
  // What the files hold is given back to the shared total and the pool:
  // the session or instance that counted them is closing.
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  // Reserves `bytes` for a write; false (and nothing reserved) when the
  // files would then take more than the limit.
  bool Reserve(uint64_t bytes);
  // Gives a reservation back and records what the file or directory of
  // `fd` holds now.
  void Settle(int fd, uint64_t reserved);
  // Reserves room for one new file or directory; false when the entries
  // would then be more than the entry limit or the pool's. EntryMade ends
  // the reservation (the entry itself is counted by Settle).
  bool ReserveEntry();
  void EntryMade();
  // The file (dev, ino) is gone.
  void Forget(dev_t dev, ino_t ino);
  // What is on disk now replaces what was recorded (for files and
  // directories removed or made from outside).
  void Recount(const std::map<std::pair<dev_t, ino_t>, uint64_t>& on_disk);
  uint64_t limit() const { return limit_; }
  uint64_t entry_limit() const { return entry_limit_; }
  // Whether the last refused reservation was refused by the shared total.
  bool TotalFull() const;
  // Whether the last refused entry was refused by the instance's pool.
  bool PoolFull() const;
  const std::shared_ptr<DiskTotal>& total() const { return total_; }
  const std::shared_ptr<EntryPool>& pool() const { return pool_; }
  uint64_t Used() const;
  uint64_t Entries() const;

 private:
  const uint64_t limit_, entry_limit_;
  const std::shared_ptr<DiskTotal> total_;
  const bool kept_;
  const std::shared_ptr<EntryPool> pool_;
  mutable std::mutex mu_;
  uint64_t held_bytes_ = 0, reserved_ = 0, entries_reserved_ = 0;
  bool total_full_ = false, pool_full_ = false;
  std::map<std::pair<dev_t, ino_t>, uint64_t> held_;
};

// The scratch directory of one client session, opened once, and what the
// session may write into it.
struct Scratch {
  std::shared_ptr<OpenDirectory> dir;
  std::shared_ptr<Budget> budget;
};

// The confinement of one instance: its temporary directory and run roots.
// Made only by InstallSessionFileSystem. Each directory is opened once,
// when it becomes known (the temporary directory at installation, the run
// roots when they are set, a session's scratch directory at its first
// use), and every path below it is walked from that descriptor, so a
// directory replaced later (by a link or another directory) is never
// reached.
struct State final : SessionFileAccess {
  std::string temp_directory;
  std::shared_ptr<OpenDirectory> temp;
  // What DuckDB itself keeps in the temporary directory (spilled blocks);
  // the scratch directories are not counted here.
  std::shared_ptr<Budget> spill;
  // The bound of each session's scratch directory; 0 is none.
  uint64_t scratch_limit = 0;
  // The bound shared with every instance's files; may be null.
  std::shared_ptr<DiskTotal> total;
  // The most files and directories each session's scratch directory holds,
  // and all of them together.
  uint64_t scratch_entry_limit = kScratchEntryLimit;
  std::shared_ptr<EntryPool> entries = std::make_shared<EntryPool>(kInstanceEntryLimit);
  mutable std::mutex mu;
  std::vector<std::shared_ptr<OpenDirectory>> roots;
  std::map<std::string, Scratch> scratch;

  void SetRunRoots(const std::vector<std::string>& r) override;
  std::string ScratchDirectory(const std::string& schema) const override {
    return temp_directory + "/session-" + schema;
  }
  std::vector<std::shared_ptr<OpenDirectory>> Roots() const {
    std::lock_guard lk(mu);
    return roots;
  }
  // The scratch directory of `schema`, made and opened at the first call.
  Scratch ScratchOf(const std::string& schema);
  // Counts the scratch directory's files and directories again from disk.
  void Recount(const Scratch& scratch) const;
  void RecountScratch(const std::string& schema) override { Recount(ScratchOf(schema)); }
  void DiscardWrites(const std::string& schema, const std::vector<std::pair<uint64_t, uint64_t>>& files) override;
};

// Notes that the client connection of `opener` made the file or directory
// (dev, ino) in its scratch directory (sessionfs.cpp).
void RecordMade(duckdb::optional_ptr<duckdb::FileOpener> opener, const std::shared_ptr<State>& state, dev_t dev,
                ino_t ino);

// The schema of the client session whose query opens a file, or nullopt for
// the engine's own connections (sessionfs.cpp).
std::optional<std::string> ClientSchema(duckdb::optional_ptr<duckdb::FileOpener> opener);

// DuckDB's permission, I/O and out-of-memory errors with `message`
// (sessionfs.cpp).
[[noreturn]] void ThrowPermissionError(const std::string& message);
[[noreturn]] void ThrowIOError(const std::string& message);
[[noreturn]] void ThrowOutOfMemory(const std::string& message);

// The glob matches for which `reachable` holds, in order (sessionfs.cpp).
duckdb::vector<duckdb::OpenFileInfo> ReachableMatches(duckdb::vector<duckdb::OpenFileInfo> matches,
                                                      const std::function<bool(const std::string&)>& reachable);

// The session file system over `state` (sessionfs_filesystem.cpp).
duckdb::unique_ptr<duckdb::FileSystem> NewSessionFileSystem(std::shared_ptr<State> state);

}  // namespace lumetra::render::sessionfs
