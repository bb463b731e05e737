#pragma once
// Session databases. Every render session works in an in-memory DuckDB
// instance; sessions that present the same database key share one instance,
// each with its own connection. An instance is opened by the first Connect
// of its key and closed when the last Database of the key is closed, which
// drops everything it held.
//
// Every instance has the compressed in-memory catalogue "vek_memory" in which
// the sessions keep their schemas, and a private temporary directory for the
// data it spills. An instance can be sandboxed to the run
// directories of its content: from then on its SQL can read and write files
// only below those directories, cannot install or load extensions, and
// cannot change its configuration again.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/render/sessionfs.h"
#include "quarv-engine/render/sql.h"

namespace lumetra::render {

// The name of the compressed catalogue every instance attaches.
inline constexpr const char* kCompressedCatalog = "vek_memory";

// Values kept per instance for as long as it is open (renderers keep their
// per-instance registries here). Safe for concurrent use.
class InstanceState {
 public:
  // The value under `key`; when there is none, stores `value` and returns
  // it. One atomic step.
  std::any LoadOrStore(const std::string& key, std::any value);

  // The instance may not take new sessions: DuckDB holds a transaction of
  // it that no connection can end, which every later checkpoint would wait
  // for. The sessions that hold it go on; the next one opens a new instance.
  void Retire() { retired_ = true; }
  bool Retired() const { return retired_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::any> values_;
  std::atomic<bool> retired_{false};
};

// What one session (or other user) holds of an instance.
class Database {
 public:
  Database(std::shared_ptr<sql::DB> db, std::shared_ptr<sql::Conn> conn, std::function<void()> release,
           std::shared_ptr<InstanceState> state);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The instance's SQL handle, shared with every Database of the key.
  const std::shared_ptr<sql::DB>& DB() const { return db_; }
  // This Database's own connection; every statement of the session runs on
  // it, so per-connection settings (the default schema) hold throughout.
  const std::shared_ptr<sql::Conn>& Conn() const { return conn_; }

  // Closes the connection and gives the instance handle back; the instance
  // closes with its last handle. Idempotent.
  void Close();

  // The value stored under `key` in the instance state, else `value` after
  // storing it.
  std::any LoadOrStoreInstanceState(const std::string& key, std::any value);
  // Typed form for shared objects: null when the stored value has another
  // type.
  template <typename T>
  std::shared_ptr<T> LoadOrStoreInstanceState(const std::string& key, std::shared_ptr<T> value) {
    std::any got = LoadOrStoreInstanceState(key, std::any(std::move(value)));
    auto* p = std::any_cast<std::shared_ptr<T>>(&got);
    return p != nullptr ? *p : nullptr;
  }

  // Runs `fn` with a fresh connection of the same instance (never logging
  // statements), whose native DuckDB connection is Native(). Functions and
  // types registered there are visible to every connection of the instance.
  Error WithNativeConnection(const Context& ctx, const std::function<Error(sql::Conn&)>& fn);

  // The state of the instance, shared with every Database of the key.
  const std::shared_ptr<InstanceState>& instance() const { return state_; }

 private:
  std::shared_ptr<sql::DB> db_;
  std::shared_ptr<sql::Conn> conn_;
  std::mutex mu_;
  std::function<void()> release_;
  std::shared_ptr<InstanceState> state_;
};

// How sessions are connected to their database.
class DatabaseFactory {
 public:
  virtual ~DatabaseFactory() = default;
  virtual Result<std::shared_ptr<Database>> Connect(const std::string& key) = 0;
};

// The DuckDB factory: works on the one process-wide instance map.
class DuckDBFactory final : public DatabaseFactory {
 public:
  Result<std::shared_ptr<Database>> Connect(const std::string& key) override;
};

// One open DuckDB instance.
class DuckDBConnector {
 public:
  // `temp_directory`, when given, is the instance's own temporary directory,
  // removed with everything in it when the instance closes.
  explicit DuckDBConnector(std::shared_ptr<sql::DB> db, std::string temp_directory = "",
                           std::shared_ptr<SessionFileAccess> files = nullptr)
      : db_(std::move(db)),
        state_(std::make_shared<InstanceState>()),
        temp_directory_(std::move(temp_directory)),
        files_(std::move(files)) {}
  const std::shared_ptr<sql::DB>& db() const { return db_; }
  // The confinement of the clients' file access (sessionfs.h); null for an
  // instance opened without it (tests).
  const std::shared_ptr<SessionFileAccess>& files() const { return files_; }
  const std::shared_ptr<InstanceState>& state() const { return state_; }
  const std::string& temp_directory() const { return temp_directory_; }
  // Logs "Closing database handle" and closes the instance handle, then
  // removes the temporary directory; failures are logged, never returned.
  void Close();

 private:
  std::shared_ptr<sql::DB> db_;
  std::shared_ptr<InstanceState> state_;
  std::string temp_directory_;
  std::shared_ptr<SessionFileAccess> files_;
};

// The memory and the temporary disk space each instance may use, in bytes,
// and what all instances' files may take on the state disk together; 0
// picks the default: half of the machine's memory, a quarter of the free
// space of the file system that holds the instance's temporary directory,
// and half of the free space of the state disk when the first instance
// opens. Instances opened later use them.
struct SessionResourceLimits {
  uint64_t memory_bytes = 0;
  uint64_t temp_bytes = 0;
  uint64_t disk_bytes = 0;
};
void SetSessionResourceLimits(SessionResourceLimits limits);
// The limits last set (0: the default).
SessionResourceLimits GetSessionResourceLimits();
// The memory and temporary disk space, in bytes, each instance whose
// temporary directory is `temp_directory` may use (whole KiB, at least 1 MiB).
std::pair<uint64_t, uint64_t> SessionResourceBytes(const std::string& temp_directory);
// The bound of what every instance's files (spill and scratch directories)
// take on the state disk together: the process's one, made when the first
// instance opens with the limits set then; `temp_directory` is that
// instance's.
std::shared_ptr<DiskTotal> StateDiskTotal(const std::string& temp_directory);
// Makes `total` the bound StateDiskTotal gives from now on, whatever the
// limits: a render worker's share of the total of the daemon that started
// it. Null goes back to the process's own.
void UseStateDiskTotal(std::shared_ptr<DiskTotal> total);
// The process's bound of all instances' files (StateDiskTotal), made for
// the directory that holds the instances' temporary directories.
std::shared_ptr<DiskTotal> ProcessStateDiskTotal();
// The catalogue message of the bound of all instances' files on the state
// disk (DISK_LIMIT_REACHED, naming the bound and its configuration key);
// call it once an instance opened.
message::Message StateDiskLimitMessage();

// The memory, in bytes, each instance may use (the first of
// SessionResourceBytes).
uint64_t SessionMemoryBytes();
// The DuckDB settings memory_limit and max_temp_directory_size for an
// instance whose temporary directory is `temp_directory` ("<n>KiB").
std::pair<std::string, std::string> SessionResourceSettings(const std::string& temp_directory);

// Makes a new private temporary directory for an instance (mode 0700, an
// absolute path): below "<state directory>/duckdb-tmp", or, when that cannot
// be made, below the system's temporary directory.
Result<std::string> MakeInstanceTempDirectory();

// Removes the directories below "<state directory>/duckdb-tmp" that
// MakeInstanceTempDirectory made for processes that no longer run (a
// process holds a lock on its directories while it uses them; the lock ends
// with the process however it ends); directories of running processes, this
// one's among them, stay. Gives the names of the removed directories.
std::vector<std::string> RemoveInstanceTempDirectoriesOfEndedProcesses();

// Opens a new instance: in-memory, asof_loop_join_threshold 0, extension
// auto-install and auto-load off, a temporary directory of its own (made by
// MakeInstanceTempDirectory), statement logging when the process logger is
// at debug level or finer now, and "vek_memory" attached. Without the
// directory of its own, DuckDB would spill into ".tmp" below the process's
// working directory and let the instance's SQL reach that folder even when
// sandboxed.
Result<std::shared_ptr<DuckDBConnector>> OpenDuckDBInstance();

// The most render sessions one instance (the sessions of the same runs)
// holds at once: each keeps a schema and a scratch directory in it.
inline constexpr size_t kMaxSessionsPerInstance = 32;

// The process-wide table of instances by database key.
class DuckDBInstanceMap {
 public:
  static DuckDBInstanceMap& Global();

  struct Handle {
    std::shared_ptr<sql::DB> db;
    int64_t number = 0;
  };
  // Opens or joins the key's instance and takes a new handle number; an
  // instance that holds kMaxSessionsPerInstance handles already is
  // refused (TOO_MANY_SESSIONS).
  Result<Handle> Acquire(const std::string& key);
  // Gives a handle back; the last one closes the instance.
  void Release(const std::string& key, int64_t handle);
  // Sandboxes the key's instance to the run roots, through `db`'s
  // connection. Once done for a key, the same list again is a no-op and any
  // other list fails.
  Error ApplyDuckDBSandboxForRunRoots(const std::string& key, Database* db, const std::vector<std::string>& run_roots);
  // The instance state of an open key (null when none).
  std::shared_ptr<InstanceState> state(const std::string& key);

  // Inspection, for diagnostics and tests.
  bool HasInstance(const std::string& key);
  size_t ActiveHandleCount(const std::string& key);
  std::optional<std::vector<std::string>> RunRootAllowlist(const std::string& key);

  // Replaces how instances are opened (tests); empty restores the default.
  void SetOpenerForTesting(std::function<Result<std::shared_ptr<DuckDBConnector>>()> opener);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DuckDBConnector>> connectors_;
  std::map<std::string, std::vector<std::string>> run_root_allowlists_;
  // Retired instances (InstanceState::Retire) with the handles still held.
  struct Retiring {
    std::shared_ptr<DuckDBConnector> connector;
    std::set<int64_t> handles;
  };
  std::map<std::string, std::vector<Retiring>> retired_;
  int64_t handle_counter_ = 0;
  std::map<std::string, std::set<int64_t>> active_handles_;
  std::function<Result<std::shared_ptr<DuckDBConnector>>()> opener_;
};

// After a statement of `conn` (a connection of the instance of `db`)
// failed to commit a read-only transaction that made changes (DuckDB's
// "read-only but has made changes"): rolls the connection back, and when
// DuckDB still holds its transaction, retires the instance. True when the
// instance was retired.
bool RecoverFromFailedReadOnlyCommit(duckdb_connection conn, InstanceState& instance);

// Whether `text` (a DuckDB error) is that failure.
bool IsFailedReadOnlyCommit(const std::string& text);

// How long CheckpointDatabase waits for the checkpoint before it
// interrupts it.
inline constexpr std::chrono::seconds kCheckpointWait{5};

// Forces a checkpoint of the instance through the session's connection; it
// is interrupted (and fails) when it has not ended after kCheckpointWait or
// when `ctx` ends.
Error CheckpointDatabase(const Context& ctx, Database* db);

// Whether DuckDB invalidated the instance of `conn` after a fatal error (no
// statement of it runs again); when it did, `instance` is retired, so that
// the next session of its runs opens a new instance.
bool RetireWhenInvalidated(duckdb_connection conn, InstanceState& instance);
// The catalogue message of a statement or render on an invalidated
// instance (DATABASE_INVALIDATED).
message::Message InstanceInvalidatedMessage();

}  // namespace lumetra::render
