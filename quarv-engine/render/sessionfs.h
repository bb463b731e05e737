#pragma once
// The file system of a render session's DuckDB instance. Every file DuckDB
// opens, lists, creates, moves or removes passes through it. The engine's
// own connections (the renderers', the session's) use the local file system
// as they always did; a client's connection (marked with
// MarkClientConnection) is confined by construction:
//   - it reads only below the run roots of the instance and below its own
//     scratch directory;
//   - it writes, creates, moves and removes only below its own scratch
//     directory, "<instance temporary directory>/session-<schema>";
//   - no link is followed on the way: each component of the path is opened
//     from the descriptor of the one before with O_NOFOLLOW, starting at the
//     descriptor of the root, opened once; DuckDB gets the file that was
//     opened so, never the path again;
//   - what it keeps in its scratch directory takes at most the scratch
//     limit on disk (files and directories by their blocks, each at least
//     one block) and holds at most kScratchEntryLimit files and
//     directories, and the scratch directories of all sessions of the
//     instance together at most kInstanceEntryLimit; a write or creation
//     beyond fails with kScratchFullText (kInstanceEntriesFullText). Files
//     and directories removed from outside are counted out when the limit
//     is reached;
//   - what a client's statement made there is removed when the statement
//     fails (DiscardClientStatementWrites).
// A refusal is DuckDB's "Permission Error".
// What DuckDB itself spills into the instance's temporary directory takes
// at most the spill limit on disk, however DuckDB files it (its own
// max_temp_directory_size leaves out the blocks of in-memory catalogues); a
// spill beyond fails with DuckDB's "Out of Memory Error".

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <duckdb.h>

#include "quarv-engine/errors/errors.h"

namespace lumetra::render {

class SessionFileAccess;

// The text of the error of a client's write that its scratch directory
// cannot take.
inline constexpr const char* kScratchFullText = "the render session's scratch directory is full";

// The most files and directories a session's scratch directory holds.
inline constexpr uint64_t kScratchEntryLimit = 4096;

// The text of the error of a write that the bound of all instances' files
// on the state disk together cannot take.
inline constexpr const char* kStateDiskFullText = "the render sessions' files on the state disk reached their bound";

// The least room the bound of all instances' files must leave for new
// work: one block of DuckDB's storage, the unit in which it spills.
inline constexpr uint64_t kDiskTotalLeastRoom = 256 * 1024;

// The most files and directories the scratch directories of all sessions of
// one instance hold together.
inline constexpr uint64_t kInstanceEntryLimit = 16384;

// The text of the error of a client's write that the entries of all
// scratch directories of its instance together cannot take.
inline constexpr const char* kInstanceEntriesFullText =
    "the scratch directories of the render sessions of these runs hold all the files and directories they may";

// What the files of every instance of the process (their spill and their
// sessions' scratch directories) take on the state disk together, bounded;
// `limit` 0 is no bound. What clients keep in their scratch directories may
// take the total only up to kept_limit(): the rest is a reserve for what
// DuckDB spills (the reads of every session, the renders and their
// checkpoints), so that files one session keeps never stop the others'
// reads or a render.
//
// The total can be shared with other processes (the render workers the
// daemon starts): its counts live in a shared memory region, one share per
// process, under a process-shared lock that survives a holder's death. A
// process's share is what its files hold and its writes reserved; the share
// of a process that ended is given back by the one that made the total
// (ReleaseProcess), once that process's files are gone.
class DiskTotal {
 public:
  // A total made by this process; the region's descriptor is Descriptor().
  explicit DiskTotal(uint64_t limit);
  // This process's share of the total another process made: `fd` is its
  // Descriptor() there. Fails on a region that is not one, and when every
  // share is taken.
  static Result<std::shared_ptr<DiskTotal>> Join(int fd);
  ~DiskTotal();
  DiskTotal(const DiskTotal&) = delete;
  DiskTotal& operator=(const DiskTotal&) = delete;
  // Reserves `bytes` for a write that clients keep (`kept`) or that DuckDB
  // spills; false (and nothing reserved) beyond the bound of its kind.
  bool Reserve(uint64_t bytes, bool kept);
  void Release(uint64_t bytes);
  // What the files hold changed by `delta` bytes.
  void Add(int64_t delta);
  uint64_t limit() const { return limit_; }
  // The part of the limit kept files may take: all of it less the spills'
  // reserve (an eighth of the limit, at least four of DuckDB's blocks and at
  // most half of it).
  uint64_t kept_limit() const { return kept_limit_; }
  // What every process's files hold and writes reserved together.
  uint64_t Used() const;
  // The descriptor of the shared region (close-on-exec), to be given to a
  // process that joins; -1 when the region could not be made shareable.
  int Descriptor() const { return fd_; }
  // Gives back the share of the process `pid`, which ended and whose files
  // were removed; not this process's own.
  void ReleaseProcess(int pid);
  // How many processes hold a share.
  size_t Processes() const;

  struct Region;

 private:
  DiskTotal(Region* region, int fd, size_t share, bool mapped);
  void Lock() const;
  void Unlock() const;

  Region* region_ = nullptr;
  int fd_ = -1;
  size_t share_ = 0;
  bool mapped_ = false;
  uint64_t limit_ = 0, kept_limit_ = 0;
};

// The bounds of an instance's temporary directory, in bytes; 0 is none.
struct TempDirectoryLimits {
  // What DuckDB spills there.
  uint64_t spill_bytes = 0;
  // What each client session keeps in its scratch directory.
  uint64_t scratch_bytes = 0;
  // The bound these share with every other instance's files; none when null.
  std::shared_ptr<DiskTotal> total;
};

// Registers the session file system in the instance of `conn` (any
// connection of it); `temp_directory` is the instance's own temporary
// directory (absolute). Call once, before the instance runs client
// statements.
Result<std::shared_ptr<SessionFileAccess>> InstallSessionFileSystem(duckdb_connection conn,
                                                                    const std::string& temp_directory,
                                                                    TempDirectoryLimits limits = {});

// The confinement the file system applies; shared with the instance map,
// which sets the run roots.
class SessionFileAccess {
 public:
  virtual ~SessionFileAccess() = default;
  // The run roots (absolute directories) that clients may read below.
  virtual void SetRunRoots(const std::vector<std::string>& roots) = 0;
  // The scratch directory of the session `schema`.
  virtual std::string ScratchDirectory(const std::string& schema) const = 0;
  // Counts what the scratch directory of `schema` holds again from disk
  // (what was removed from outside the daemon counts no more).
  virtual void RecountScratch(const std::string& schema) = 0;
  // Removes the files and directories (device, inode) below the scratch
  // directory of `schema`, those in them among them.
  virtual void DiscardWrites(const std::string& schema, const std::vector<std::pair<uint64_t, uint64_t>>& files) = 0;
};

// A client statement begins on `conn` (marked with MarkClientConnection):
// what it makes in the scratch directory is noted from now on.
void BeginClientStatement(duckdb_connection conn);
// The client statement on `conn` failed: the files and directories it made
// in the scratch directory are removed.
void DiscardClientStatementWrites(duckdb_connection conn);

// Marks `conn` as a client's connection of the session `schema`: from now
// on its file access is confined as described above.
Error MarkClientConnection(duckdb_connection conn, const std::string& schema);

}  // namespace lumetra::render
