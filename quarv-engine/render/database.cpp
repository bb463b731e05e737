#include "quarv-engine/render/database.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "duckdb/main/client_context.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/valid_checker.hpp"

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/listing.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/text.h"

namespace lumetra::render {

namespace {

logging::Logger& Log() { return *logging::ProcessLogger(); }

Error initializeCompressedCatalog(sql::DB& db) {
  auto conn = db.Connect(Context::Background());
  if (!conn.ok()) {
    return errors::Wrap("failed to create initialization connection for compressed duckdb catalog", conn.error());
  }
  Error err = (*conn)->Exec(Context::Background(), fmt::format("ATTACH ':memory:' AS {} (COMPRESS)", kCompressedCatalog));
  (*conn)->Close();
  if (err) return errors::Wrap("failed to attach compressed duckdb catalog", err);
  return nullptr;
}

}  // namespace

// ---- InstanceState ----

std::any InstanceState::LoadOrStore(const std::string& key, std::any value) {
  std::lock_guard<std::mutex> lk(mu_);
  auto [it, inserted] = values_.try_emplace(key, std::move(value));
  return it->second;
}

// ---- Database ----

Database::Database(std::shared_ptr<sql::DB> db, std::shared_ptr<sql::Conn> conn, std::function<void()> release,
                   std::shared_ptr<InstanceState> state)
    : db_(std::move(db)), conn_(std::move(conn)), release_(std::move(release)), state_(std::move(state)) {}

Database::~Database() { Close(); }

void Database::Close() {
  std::function<void()> release;
  {
    std::lock_guard<std::mutex> lk(mu_);
    release = std::exchange(release_, nullptr);
  }
  if (conn_ && !conn_->Closed()) {
    Log().Debug("Closing database connection");
    if (Error err = conn_->Close()) Log().Errorf("Failed to close database connection: {}", err->Text());
  }
  if (release) release();
}

std::any Database::LoadOrStoreInstanceState(const std::string& key, std::any value) {
  if (!state_) return value;
  return state_->LoadOrStore(key, std::move(value));
}

Error Database::WithNativeConnection(const Context& ctx, const std::function<Error(sql::Conn&)>& fn) {
  if (!db_) return errors::New("duckdb database is nil");
  auto conn = db_->ConnectUnlogged(ctx);
  if (!conn.ok()) return conn.error();
  Error err = fn(**conn);
  (*conn)->Close();
  return err;
}

// ---- DuckDBFactory ----

Result<std::shared_ptr<Database>> DuckDBFactory::Connect(const std::string& key) {
  auto& map = DuckDBInstanceMap::Global();
  auto handle = map.Acquire(key);
  if (!handle.ok()) return handle.error();
  int64_t number = handle->number;
  auto release = [key, number] { DuckDBInstanceMap::Global().Release(key, number); };
  auto conn = handle->db->Connect(Context::Background());
  if (!conn.ok()) {
    release();
    return errors::Wrap("failed to create duckdb database connection", conn.error());
  }
  auto state = map.state(key);
  return std::make_shared<Database>(handle->db, *conn, release, state);
}

// ---- DuckDBConnector ----

namespace {

// An instance directory below "<state directory>/duckdb-tmp" holds the file
// ".owner", locked (flock) by the process that uses the directory for as
// long as it does: the lock ends with the process, however it ends, so a
// directory whose lock can be taken belongs to no running process. The
// sweep of such directories holds ".sweep.lock" exclusively; a process
// making a directory holds it shared from before the directory exists until
// its owner lock is taken, so the sweep never sees a directory between the
// two.
constexpr const char* kInstanceDirPrefix = "db-";
constexpr const char* kOwnerFile = ".owner";
constexpr const char* kSweepLockFile = ".sweep.lock";

std::mutex& OwnerLocksMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The owner-lock descriptors of this process's instance directories.
std::map<std::string, int>& OwnerLocks() {
  static auto* locks = new std::map<std::string, int>();
  return *locks;
}

// The sweep lock of the open folder `root_fd`, taken with `op` (LOCK_SH or
// LOCK_EX).
Result<util::UniqueFd> LockSweep(int root_fd, const std::string& root, int op) {
  const std::string shown = util::JoinPath({root, kSweepLockFile});
  auto fd = util::OpenFileInFolderAt(root_fd, kSweepLockFile, shown, 0600, O_RDWR);
  if (!fd.ok()) return errors::Wrap("failed to lock " + shown, fd.error());
  if (util::RetryOnEINTR([&] { return ::flock(fd->get(), op); }) != 0) {
    return errors::New("failed to lock " + shown + ": " + std::strerror(errno));
  }
  return fd;
}

// The folder of the instance directories, made when missing (private, and
// the home's owner's when root makes it in another user's home) and found
// as a user's folder is: no link another user controls is followed.
Result<util::UniqueFd> OpenInstanceTempRoot(const std::string& root, bool create) {
  if (create) {
    if (auto err = util::MakeUserFolders(util::DirPath(root), 0700)) return err;
    if (auto err = util::MakeUserFolders(root, 0700)) return err;
  }
  auto fd = util::OpenUserFolder(root);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return util::NewSysError("stat", root, errno);
  // Private to its owner; a folder of anyone else's is not changed.
  if (create && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::fchmod(fd->get(), 0700) != 0) {
    return util::NewSysError("chmod", root, errno);
  }
  return fd;
}

// Takes the owner lock of the new directory `name` of the open folder
// `root_fd`; `dir` is its path.
Error HoldOwnerLock(int root_fd, const std::string& name, const std::string& dir) {
  const std::string path = util::JoinPath({dir, kOwnerFile});
  util::UniqueFd dir_fd(::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return errors::New("failed to create " + path + ": " + std::strerror(errno));
  auto fd = util::OpenFileInFolderAt(dir_fd.get(), kOwnerFile, path, 0600, O_RDWR);
  if (!fd.ok()) return errors::Wrap("failed to create " + path, fd.error());
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    return errors::New("failed to lock " + path + ": " + std::strerror(errno));
  }
  std::lock_guard<std::mutex> lk(OwnerLocksMu());
  OwnerLocks()[dir] = fd->release();
  return nullptr;
}

void ReleaseOwnerLock(const std::string& dir) {
  std::lock_guard<std::mutex> lk(OwnerLocksMu());
  auto it = OwnerLocks().find(dir);
  if (it == OwnerLocks().end()) return;
  ::close(it->second);
  OwnerLocks().erase(it);
}

void RemoveTempDirectory(const std::string& dir) {
  if (dir.empty()) return;
  // Through the folder holding it, found once: no link on the way is
  // followed, and nothing below is looked up by path.
  auto parent = util::OpenUserFolder(util::DirPath(dir));
  Error err = parent.ok() ? util::RemoveTreeAt(parent->get(), util::BasePath(dir), dir)
                          : (util::IsNotExist(parent.error()) ? nullptr : parent.error());
  if (err) Log().Warnf("Failed to remove duckdb temporary directory {}: {}", dir, err->Text());
  ReleaseOwnerLock(dir);
}

Result<std::string> InstanceTempRoot() {
  auto state = userdirs::StateDir();
  if (!state.ok()) return state.error();
  if (!util::IsAbsPath(*state)) return errors::New("the state directory is not absolute");
  return util::JoinPath({*state, "duckdb-tmp"});
}

// A new directory "<parent>/<prefix>XXXXXX", mode 0700.
Result<std::string> MakeDirectoryBelow(const std::string& parent, const std::string& prefix) {
  std::string pattern = util::JoinPath({parent, prefix + "XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr) {
    return errors::New("failed to create directory below " + parent + ": " + std::strerror(errno));
  }
  return pattern;
}

}  // namespace

Result<std::string> MakeInstanceTempDirectory() {
  Error first;
  if (auto root_path = InstanceTempRoot(); root_path.ok()) {
    const std::string& root = *root_path;
    auto root_fd = OpenInstanceTempRoot(root, /*create=*/true);
    if (root_fd.ok()) {
      auto sweep = LockSweep(root_fd->get(), root, LOCK_SH);
      Result<std::string> dir = sweep.ok() ? Result<std::string>(std::string()) : Result<std::string>(sweep.error());
      if (sweep.ok()) {
        auto name = util::MakeUniqueFolderAt(root_fd->get(), root, kInstanceDirPrefix, 0700);
        dir = name.ok() ? Result<std::string>(util::JoinPath({root, *name}))
                        : Result<std::string>(errors::Wrap("failed to create directory below " + root, name.error()));
        if (dir.ok()) {
          if (Error err = HoldOwnerLock(root_fd->get(), *name, *dir)) {
            (void)util::RemoveTreeAt(root_fd->get(), *name, *dir);
            dir = err;
          }
        }
      }
      if (dir.ok()) return dir;
      first = dir.error();
    } else {
      first = errors::Wrap("failed to create " + root, root_fd.error());
    }
  } else {
    first = root_path.error();
  }
  const char* tmp = ::getenv("TMPDIR");
  const std::string system_tmp = tmp != nullptr && util::IsAbsPath(tmp) ? std::string(tmp) : std::string("/tmp");
  auto dir = MakeDirectoryBelow(system_tmp, "quvexd-duckdb-");
  if (!dir.ok()) return errors::Join({first, dir.error()});
  Log().Warnf("Using {} as duckdb temporary directory: {}", *dir, first->Text());
  return dir;
}

std::vector<std::string> RemoveInstanceTempDirectoriesOfEndedProcesses() {
  std::vector<std::string> removed;
  auto root = InstanceTempRoot();
  if (!root.ok()) return removed;
  auto root_fd = OpenInstanceTempRoot(*root, /*create=*/false);
  if (!root_fd.ok()) {
    // None made yet; anything else (a link of another user's) is said.
    if (!util::IsNotExist(root_fd.error())) {
      Log().Warnf("Not sweeping the duckdb temporary directories of {}: {}", *root, root_fd.error()->Text());
    }
    return removed;
  }
  auto sweep = LockSweep(root_fd->get(), *root, LOCK_EX);
  if (!sweep.ok()) {
    Log().Warnf("Not sweeping the duckdb temporary directories of {}: {}", *root, sweep.error()->Text());
    return removed;
  }
  const auto listed = util::FolderNamesAt(root_fd->get());
  if (!listed) return removed;
  std::vector<std::string> names;
  for (const auto& name : *listed) {
    if (name.rfind(kInstanceDirPrefix, 0) == 0) names.push_back(name);
  }
  const int dir_root = root_fd->get();
  // The folders of the folder's owner: root sweeps those it made in the
  // user's home as the user's.
  struct stat root_st {};
  const uid_t whose = ::fstat(dir_root, &root_st) == 0 ? root_st.st_uid : ::geteuid();
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir_root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != whose)) continue;
    const int dir_fd = ::openat(dir_root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) continue;
    const int owner = ::openat(dir_fd, kOwnerFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int open_errno = errno;
    ::close(dir_fd);
    // No owner file: made before owner locks existed, and no process is
    // making it now (that one would hold the sweep lock).
    bool ended = owner < 0 && open_errno == ENOENT;
    if (owner >= 0) ended = ::flock(owner, LOCK_EX | LOCK_NB) == 0;
    if (ended) {
      const std::string path = util::JoinPath({*root, name});
      if (Error err = util::RemoveTreeAt(dir_root, name, path)) {
        Log().Warnf("Failed to remove duckdb temporary directory {}: {}", path, err->Text());
      } else {
        Log().WithField("path", path).Info("Removed the duckdb temporary directory of a process that no longer runs");
        removed.push_back(name);
      }
    }
    if (owner >= 0) ::close(owner);
  }
  return removed;
}

void DuckDBConnector::Close() {
  Log().Info("Closing database handle");
  if (Error err = db_->Close()) Log().Errorf("Failed to close database handle: {}", err->Text());
  RemoveTempDirectory(std::exchange(temp_directory_, std::string()));
}

namespace {
std::mutex& LimitsMutex() {
  static std::mutex mu;
  return mu;
}
SessionResourceLimits& Limits() {
  static SessionResourceLimits limits;
  return limits;
}
}  // namespace

void SetSessionResourceLimits(SessionResourceLimits limits) {
  std::lock_guard lk(LimitsMutex());
  Limits() = limits;
}

SessionResourceLimits GetSessionResourceLimits() {
  std::lock_guard lk(LimitsMutex());
  return Limits();
}

std::pair<uint64_t, uint64_t> SessionResourceBytes(const std::string& temp_directory) {
  SessionResourceLimits limits;
  {
    std::lock_guard lk(LimitsMutex());
    limits = Limits();
  }
  uint64_t memory = limits.memory_bytes, temp = limits.temp_bytes;
  if (memory == 0) {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    memory = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 2 : 4ULL << 30;
  }
  if (temp == 0) {
    struct statvfs st {};
    temp = ::statvfs(temp_directory.c_str(), &st) == 0 ? static_cast<uint64_t>(st.f_bavail) * st.f_frsize / 4
                                                        : 16ULL << 30;
  }
  // At least 1 MiB of each, in whole KiB (DuckDB's unit here).
  auto whole = [](uint64_t b) { return std::max<uint64_t>(b / 1024, 1024) * 1024; };
  return {whole(memory), whole(temp)};
}

uint64_t SessionMemoryBytes() { return SessionResourceBytes("/").first; }

namespace {
// The process's bound of all instances' files, null until the first
// instance opens; guarded by LimitsMutex. Reached by every instance's file
// system until exit; never freed.
std::shared_ptr<DiskTotal>& TotalSlot() {
  static auto* total = new std::shared_ptr<DiskTotal>();
  return *total;
}

// Whether the process's total is another process's, joined: it holds
// whatever the limits of this process say. Guarded by LimitsMutex.
bool& TotalJoined() {
  static bool joined = false;
  return joined;
}
}  // namespace

void UseStateDiskTotal(std::shared_ptr<DiskTotal> total) {
  std::lock_guard lk(LimitsMutex());
  TotalSlot() = std::move(total);
  TotalJoined() = TotalSlot() != nullptr;
}

std::shared_ptr<DiskTotal> StateDiskTotal(const std::string& temp_directory) {
  auto* total = &TotalSlot();
  static uint64_t made_for = 0;
  std::lock_guard lk(LimitsMutex());
  if (TotalJoined()) return *total;
  // The default is taken once, from the free space when it is first needed;
  // a configured bound that changed makes a new total for the instances
  // opened from now on.
  if (*total && made_for == Limits().disk_bytes) return *total;
  uint64_t bytes = Limits().disk_bytes;
  if (bytes == 0) {
    // The file system that holds the instances' temporary directories:
    // that of the nearest folder of theirs that exists (the daemon takes
    // the total before its first instance made them).
    std::string dir = temp_directory.substr(0, temp_directory.rfind('/'));
    struct statvfs st {};
    int rc = -1;
    while ((rc = ::statvfs(dir.empty() ? "/" : dir.c_str(), &st)) != 0 && errno == ENOENT && !dir.empty()) {
      dir = dir.substr(0, dir.rfind('/'));
    }
    bytes = rc == 0 ? static_cast<uint64_t>(st.f_bavail) * st.f_frsize / 2 : 32ULL << 30;
  }
  made_for = Limits().disk_bytes;
  *total = std::make_shared<DiskTotal>(std::max<uint64_t>(bytes, 1 << 20));
  return *total;
}

std::shared_ptr<DiskTotal> ProcessStateDiskTotal() {
  // The bound is taken for the file system of the instances' directories.
  auto root = InstanceTempRoot();
  return StateDiskTotal((root.ok() ? *root : std::string("/tmp")) + "/instance");
}

message::Message StateDiskLimitMessage() {
  std::shared_ptr<DiskTotal> total;
  {
    std::lock_guard lk(LimitsMutex());
    total = TotalSlot();
  }
  return message::WithMetadata(message::New("engine.render.session_query.DISK_LIMIT_REACHED"),
                               {{"limit", std::to_string(total ? total->limit() : 0)},
                                {"diskKey", "render-disk-limit-bytes"}});
}

std::pair<std::string, std::string> SessionResourceSettings(const std::string& temp_directory) {
  const auto [memory, temp] = SessionResourceBytes(temp_directory);
  auto kib = [](uint64_t b) { return std::to_string(b / 1024) + "KiB"; };
  return {kib(memory), kib(temp)};
}

Result<std::shared_ptr<DuckDBConnector>> OpenDuckDBInstance() {
  auto temp_dir = MakeInstanceTempDirectory();
  if (!temp_dir.ok()) return errors::Wrap("failed to create duckdb temporary directory", temp_dir.error());
  // Extensions are never fetched or loaded behind the user's back: the ones
  // the engine uses are built into the library, and a download triggered by
  // a statement would reach the network and write outside any sandbox.
  // DuckDB lets even a sandboxed instance reach its temporary directory, so
  // that directory is the instance's own and never relative to the working
  // directory of the process.
  // Memory and spill space are bounded so that one query cannot take the
  // host's (DuckDB's own defaults are 80 % of the memory and 90 % of the
  // disk).
  const auto [memory_limit, temp_limit] = SessionResourceSettings(*temp_dir);
  // DuckDB's max_temp_directory_size leaves out what it spills of the
  // in-memory catalogue; the session file system bounds all it spills, and
  // each session's scratch directory, by the same limit.
  const uint64_t temp_bytes = SessionResourceBytes(*temp_dir).second;
  const std::map<std::string, std::string> options = {
      {"asof_loop_join_threshold", "0"},
      {"autoinstall_known_extensions", "false"},
      {"autoload_known_extensions", "false"},
      {"temp_directory", *temp_dir},
      {"memory_limit", memory_limit},
      {"max_temp_directory_size", temp_limit},
  };
  const bool log_statements = logging::ProcessLogger()->IsLevelEnabled(logging::Level::Debug);
  auto db = sql::DB::OpenInMemory(options, log_statements);
  if (!db.ok()) {
    RemoveTempDirectory(*temp_dir);
    return errors::Wrap("failed to create duckdb connector", db.error());
  }
  if (Error err = initializeCompressedCatalog(**db)) {
    (*db)->Close();
    RemoveTempDirectory(*temp_dir);
    return errors::Wrap("failed to initialize compressed duckdb catalog", err);
  }
  // Clients' queries reach files only through the session file system.
  auto conn = (*db)->ConnectUnlogged(Context::Background());
  Result<std::shared_ptr<SessionFileAccess>> files =
      conn.ok() ? InstallSessionFileSystem((*conn)->Native(), *temp_dir, {temp_bytes, temp_bytes, StateDiskTotal(*temp_dir)})
                : Result<std::shared_ptr<SessionFileAccess>>(conn.error());
  if (conn.ok()) (*conn)->Close();
  if (!files.ok()) {
    (*db)->Close();
    RemoveTempDirectory(*temp_dir);
    return errors::Wrap("failed to install the session file system", files.error());
  }
  return std::make_shared<DuckDBConnector>(*db, *temp_dir, *files);
}

// ---- DuckDBInstanceMap ----

DuckDBInstanceMap& DuckDBInstanceMap::Global() {
  static DuckDBInstanceMap* m = new DuckDBInstanceMap();
  return *m;
}

void DuckDBInstanceMap::SetOpenerForTesting(std::function<Result<std::shared_ptr<DuckDBConnector>>()> opener) {
  std::lock_guard<std::mutex> lk(mu_);
  opener_ = std::move(opener);
}

Result<DuckDBInstanceMap::Handle> DuckDBInstanceMap::Acquire(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = connectors_.find(key);
  if (it != connectors_.end() && it->second && !(it->second->state() && it->second->state()->Retired())) {
    auto held = active_handles_.find(key);
    if (held != active_handles_.end() && held->second.size() >= kMaxSessionsPerInstance) {
      return message::WithMetadata(message::New("engine.render.session.TOO_MANY_SESSIONS"),
                                   {{"limit", std::to_string(kMaxSessionsPerInstance)}});
    }
  }
  int64_t number = ++handle_counter_;
  if (it != connectors_.end() && it->second && it->second->state() && it->second->state()->Retired()) {
    // The sessions that hold the retired instance keep it until they end;
    // this one and those after it get a new instance.
    Log().Infof("Replacing retired duckdb connector {}", key);
    retired_[key].push_back({it->second, std::move(active_handles_[key])});
    active_handles_.erase(key);
    run_root_allowlists_.erase(key);
    connectors_.erase(it);
    it = connectors_.end();
  }
  if (it == connectors_.end() || !it->second) {
    Log().Infof("Creating global duckdb connector {}", key);
    auto opened = opener_ ? opener_() : OpenDuckDBInstance();
    if (!opened.ok()) {
      connectors_.erase(key);
      return errors::Wrap("failed to create duckdb connector", opened.error());
    }
    it = connectors_.insert_or_assign(key, *opened).first;
  }
  active_handles_[key].insert(number);
  return Handle{it->second->db(), number};
}

void DuckDBInstanceMap::Release(const std::string& key, int64_t handle) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto r = retired_.find(key); r != retired_.end()) {
    for (auto e = r->second.begin(); e != r->second.end(); ++e) {
      if (!e->handles.erase(handle)) continue;
      if (e->handles.empty()) {
        Log().Infof("Shutting down retired duckdb connector {} as there are no active connections", key);
        if (e->connector) e->connector->Close();
        r->second.erase(e);
        if (r->second.empty()) retired_.erase(r);
      }
      return;
    }
  }
  auto set = active_handles_.find(key);
  if (set == active_handles_.end()) {
    Log().Warnf("Tried to release unknown duckdb connection for key {}", key);
    return;
  }
  set->second.erase(handle);
  if (!set->second.empty()) return;
  auto it = connectors_.find(key);
  if (it != connectors_.end()) {
    Log().Infof("Shutting down global duckdb connector {} as there are no active connections", key);
    if (it->second) it->second->Close();
    connectors_.erase(it);
  }
  run_root_allowlists_.erase(key);
  active_handles_.erase(set);
}

std::shared_ptr<InstanceState> DuckDBInstanceMap::state(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = connectors_.find(key);
  if (it == connectors_.end() || !it->second) return nullptr;
  return it->second->state();
}

Error DuckDBInstanceMap::ApplyDuckDBSandboxForRunRoots(const std::string& key, Database* db,
                                                       const std::vector<std::string>& run_roots) {
  if (db == nullptr || !db->Conn()) return errors::New("duckdb database connection is nil");
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = run_root_allowlists_.find(key); it != run_root_allowlists_.end()) {
    if (it->second == run_roots) return nullptr;
    return errors::New("duckdb database key " + util::QuoteText(key) +
                       " is already configured with a different run root allowlist");
  }
  const std::vector<std::string> statements = {
      fmt::format("SET allowed_directories = {}", util::SQLStringListLiteral(run_roots)),
      "SET enable_external_access = false",
      "SET lock_configuration = true",
  };
  for (const auto& stmt : statements) {
    if (Error err = db->Conn()->Exec(Context::Background(), stmt)) {
      return errors::Wrap("failed to configure duckdb external access for key " + util::QuoteText(key), err);
    }
  }
  run_root_allowlists_[key] = run_roots;
  if (auto it = connectors_.find(key); it != connectors_.end() && it->second && it->second->files()) {
    it->second->files()->SetRunRoots(run_roots);
  }
  return nullptr;
}

bool DuckDBInstanceMap::HasInstance(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  return connectors_.count(key) > 0;
}

size_t DuckDBInstanceMap::ActiveHandleCount(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = active_handles_.find(key);
  return it == active_handles_.end() ? 0 : it->second.size();
}

std::optional<std::vector<std::string>> DuckDBInstanceMap::RunRootAllowlist(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = run_root_allowlists_.find(key);
  if (it == run_root_allowlists_.end()) return std::nullopt;
  return it->second;
}

// ---- a failed read-only commit ----

bool IsFailedReadOnlyCommit(const std::string& text) {
  return text.find("read-only but has made changes") != std::string::npos;
}

bool RecoverFromFailedReadOnlyCommit(duckdb_connection conn, InstanceState& instance) {
  if (conn == nullptr) return false;
  duckdb_result res;
  duckdb_query(conn, "ROLLBACK", &res);
  duckdb_destroy_result(&res);
  bool held = true;
  try {
    held = reinterpret_cast<duckdb::Connection*>(conn)->context->transaction.HasActiveTransaction();
  } catch (const std::exception&) {
  }
  if (!held) return false;
  Log().Warn("A client statement left a transaction DuckDB cannot end; the instance takes no new sessions");
  instance.Retire();
  return true;
}

// ---- an invalidated instance ----

bool RetireWhenInvalidated(duckdb_connection conn, InstanceState& instance) {
  if (conn == nullptr) return false;
  bool invalidated = false;
  try {
    invalidated = duckdb::ValidChecker::IsInvalidated(*reinterpret_cast<duckdb::Connection*>(conn)->context->db);
  } catch (const std::exception&) {
  }
  if (!invalidated) return false;
  if (!instance.Retired()) {
    Log().Warn("DuckDB invalidated a render instance after a fatal error; the instance takes no new sessions");
  }
  instance.Retire();
  return true;
}

message::Message InstanceInvalidatedMessage() {
  return message::New("engine.render.session_query.DATABASE_INVALIDATED");
}

// ---- checkpoint ----

Error CheckpointDatabase(const Context& ctx, Database* db) {
  if (db == nullptr || !db->Conn()) return errors::New("failed to checkpoint duckdb database: database connection is nil");
  // FORCE CHECKPOINT interrupts the instance's other transactions and spins
  // until it gets the checkpoint lock, holding every connection of the
  // instance meanwhile. A transaction that never ends (one DuckDB failed to
  // commit) would keep it spinning for good, and with it every session of
  // the instance and the daemon's stop; so it is interrupted after a bound.
  auto [bounded, cancel] = Context::WithTimeout(ctx, kCheckpointWait);
  Error err = db->Conn()->Exec(bounded, "FORCE CHECKPOINT");
  cancel();
  if (err && !ctx.Err() && errors::Is(err, errors::DeadlineExceeded())) {
    err = errors::New(fmt::format("FORCE CHECKPOINT did not get the checkpoint lock within {} seconds and was interrupted",
                                  std::chrono::duration_cast<std::chrono::seconds>(kCheckpointWait).count()));
  }
  if (err && db->instance() && RetireWhenInvalidated(db->Conn()->Native(), *db->instance())) {
    return message::WithCause(InstanceInvalidatedMessage(), errors::Wrap("failed to checkpoint duckdb database", err));
  }
  if (err) return errors::Wrap("failed to checkpoint duckdb database", err);
  return nullptr;
}

}  // namespace lumetra::render
