/*
 * Ties DuckDB connections to the directories and disk budgets of their sessions. Installing the
 * file system creates one State for the database instance, and marking a connection stores the
 * schema that names its scratch directory. File operations find that mark through the opener, and
 * what a statement creates is noted on it, so BeginClientStatement has to run before a statement
 * for DiscardClientStatementWrites to undo that statement alone. DiskTotal bounds disk use across
 * processes: each adds to its own share in shared memory, and the sum of the shares is held
 * against one limit.
 */
#include "quarv-engine/render/sessionfs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>

#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "quarv-engine/render/sessionfs_internal.h"

namespace lumetra::render {

namespace {

// Lookups under this key ask for a ClientMark, so nothing of another type may be stored under it.
const char* const kClientStateKey = "lumetra_session_client";

// The mark of a client's connection.
class ClientMark final : public duckdb::ClientContextState {
 public:
  explicit ClientMark(std::string schema) : schema(std::move(schema)) {}
  // Constant after construction and therefore read without the lock, unlike made and files, which
  // need mu.
  const std::string schema;
  // What the statement under way made in the scratch directory, and the
  // confinement that keeps it.
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> made;
  // Weak, because the mark lives as long as its connection and must not keep the confinement and
  // its open directories alive after the instance is gone.
  std::weak_ptr<sessionfs::State> files;
};

duckdb::shared_ptr<ClientMark> MarkOf(duckdb_connection conn) {
  if (conn == nullptr) return nullptr;
  auto* connection = reinterpret_cast<duckdb::Connection*>(conn);
  if (!connection->context->registered_state) return nullptr;
  return connection->context->registered_state->Get<ClientMark>(kClientStateKey);
}

// The confinement of each open instance, by its DuckDB instance.
struct Installed {
  std::mutex mu;
  // The key is a bare address that a later instance may reuse, so installing assigns over an old
  // entry instead of keeping it.
  std::map<const duckdb::DatabaseInstance*, std::weak_ptr<sessionfs::State>> by_instance;
};
Installed& InstalledStates() {
  // Reached by the query threads until exit; never freed.
  static auto* installed = new Installed();
  return *installed;
}

}  // namespace

namespace sessionfs {

std::optional<std::string> ClientSchema(duckdb::optional_ptr<duckdb::FileOpener> opener) {
  auto context = duckdb::FileOpener::TryGetClientContext(opener);
  if (!context || !context->registered_state) return std::nullopt;
  auto mark = context->registered_state->Get<ClientMark>(kClientStateKey);
  if (!mark) return std::nullopt;
  return mark->schema;
}

void RecordMade(duckdb::optional_ptr<duckdb::FileOpener> opener, const std::shared_ptr<State>& state, dev_t dev,
                ino_t ino) {
  auto context = duckdb::FileOpener::TryGetClientContext(opener);
  if (!context || !context->registered_state) return;
  auto mark = context->registered_state->Get<ClientMark>(kClientStateKey);
  if (!mark) return;
  std::lock_guard lk(mark->mu);
  mark->made.emplace_back(static_cast<uint64_t>(dev), static_cast<uint64_t>(ino));
  mark->files = state;
}

void ThrowPermissionError(const std::string& message) { throw duckdb::PermissionException(message); }
void ThrowIOError(const std::string& message) { throw duckdb::IOException(message); }
void ThrowOutOfMemory(const std::string& message) { throw duckdb::OutOfMemoryException(message); }

duckdb::vector<duckdb::OpenFileInfo> ReachableMatches(duckdb::vector<duckdb::OpenFileInfo> matches,
                                                      const std::function<bool(const std::string&)>& reachable) {
  duckdb::vector<duckdb::OpenFileInfo> out;
  for (auto& match : matches) {
    if (reachable(match.path)) out.push_back(std::move(match));
  }
  return out;
}

// Here, not with the file system: State is polymorphic, and its vtable
// goes with its first virtual member, which needs RTTI.
void State::SetRunRoots(const std::vector<std::string>& r) {
  // The directories are opened before the lock is taken and then put in place as a whole, so a
  // reader holding the lock sees either the old roots or the new ones.
  std::vector<std::shared_ptr<OpenDirectory>> opened;
  for (const auto& path : r) {
    // A run root is the engine's: its own path may hold links; below it
    // nothing is followed.
    opened.push_back(std::make_shared<OpenDirectory>(path, ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  }
  std::lock_guard lk(mu);
  roots = std::move(opened);
}

// Returns a copy, but directory and budget are shared pointers, so once the directory is open all
// users of a schema draw on one budget.
Scratch State::ScratchOf(const std::string& schema) {
  std::lock_guard lk(mu);
  auto it = scratch.find(schema);
  if (it != scratch.end()) return it->second;
  const std::string name = "session-" + schema;
  int fd = -1;
  // The schema becomes part of a directory name. An empty one is refused, and so is one with a
  // slash: a/b would give session-a/b, which is no direct child of the temporary directory.
  if (temp && temp->fd >= 0 && schema.find('/') == std::string::npos && !schema.empty()) {
    if (::mkdirat(temp->fd, name.c_str(), 0700) == 0 || errno == EEXIST) {
      // EEXIST says only that something has this name. O_DIRECTORY turns away a plain file and
      // O_NOFOLLOW a link, which could lead out of the temporary directory.
      fd = ::openat(temp->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  // A directory that could not be made is tried again at the next use.
  Scratch made{std::make_shared<OpenDirectory>(ScratchDirectory(schema), fd),
               std::make_shared<Budget>(scratch_limit, scratch_entry_limit, total, /*kept=*/true, entries)};
  if (fd < 0) return made;
  return scratch.emplace(schema, std::move(made)).first->second;
}

}  // namespace sessionfs

Result<std::shared_ptr<SessionFileAccess>> InstallSessionFileSystem(duckdb_connection conn,
                                                                    const std::string& temp_directory,
                                                                    TempDirectoryLimits limits) {
  if (conn == nullptr) return errors::New("duckdb connection is nil");
  if (temp_directory.empty() || temp_directory[0] != '/') {
    return errors::New("the instance's temporary directory must be an absolute path");
  }
  auto state = std::make_shared<sessionfs::State>();
  state->temp_directory = temp_directory;
  // The directory is the engine's own: its path may hold links.
  const int fd = ::open(temp_directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::New("failed to open " + temp_directory + ": " + std::strerror(errno));
  state->temp = std::make_shared<sessionfs::OpenDirectory>(temp_directory, fd);
  state->spill = std::make_shared<sessionfs::Budget>(limits.spill_bytes, 0, limits.total, /*kept=*/false);
  state->scratch_limit = limits.scratch_bytes;
  state->total = limits.total;
  try {
    auto* connection = reinterpret_cast<duckdb::Connection*>(conn);
    connection->context->db->GetFileSystem().RegisterSubSystem(sessionfs::NewSessionFileSystem(state));
    std::lock_guard lk(InstalledStates().mu);
    auto& by = InstalledStates().by_instance;
    // Closed instances leave expired entries behind; sweeping them at each install keeps the map
    // from growing.
    std::erase_if(by, [](const auto& entry) { return entry.second.expired(); });
    by[connection->context->db.get()] = state;
  } catch (const std::exception& e) {
    return errors::New(std::string("failed to register the session file system: ") + e.what());
  }
  return std::shared_ptr<SessionFileAccess>(state);
}

Error MarkClientConnection(duckdb_connection conn, const std::string& schema) {
  if (conn == nullptr) return errors::New("duckdb connection is nil");
  try {
    auto* connection = reinterpret_cast<duckdb::Connection*>(conn);
    connection->context->registered_state->Insert(kClientStateKey, duckdb::make_shared_ptr<ClientMark>(schema));
  } catch (const std::exception& e) {
    return errors::New(std::string("failed to mark the client connection: ") + e.what());
  }
  return nullptr;
}

namespace {
// An eighth of the limit, raised to four times the least room and then capped at half the limit.
// If that minimum were 40, a limit of 800 would reserve 100 and leave 700 for kept files, while a
// limit of 60 would reserve 30. The cap keeps limit minus reserve from wrapping below zero.
uint64_t SpillReserve(uint64_t limit) {
  return std::min(limit / 2, std::max(limit / 8, 4 * kDiskTotalLeastRoom));
}
}  // namespace

// The shared counts: a lock that survives the death of a process that
// held it, the bound, and one share per process (pid 0: a free one). The
// process that made the region has share 0.
struct DiskTotal::Region {
  static constexpr uint64_t kMagic = 0x6c756d2d646b7431ULL;
  static constexpr size_t kShares = 256;
  pthread_mutex_t mu;
  uint64_t magic;
  uint64_t limit;
  struct Share {
    int64_t pid;
    uint64_t reserved;
    uint64_t held;
  } shares[kShares];
};

namespace {

void InitRegion(DiskTotal::Region* r, uint64_t limit) {
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Sharing lets other processes that map the region use the mutex. The robust setting makes a
  // lock whose holder died return EOWNERDEAD instead of blocking for good.
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&r->mu, &attr);
  pthread_mutexattr_destroy(&attr);
  r->magic = DiskTotal::Region::kMagic;
  r->limit = limit;
  r->shares[0].pid = ::getpid();
}

}  // namespace

DiskTotal::DiskTotal(uint64_t limit) : limit_(limit), kept_limit_(limit - SpillReserve(limit)) {
  // A memory file, so that a worker can be given the region; where the
  // host has none, memory of this process alone.
  fd_ = static_cast<int>(::memfd_create("lumetra-disk-total", MFD_CLOEXEC));
  // The file must have its full size before it is used through the mapping, and Join accepts
  // exactly this size.
  if (fd_ >= 0 && ::ftruncate(fd_, sizeof(Region)) == 0) {
    void* p = ::mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) {
      region_ = static_cast<Region*>(p);
      mapped_ = true;
    }
  }
  // Reached when creating, sizing or mapping the memory file failed. An fd_ of -1 then shows that
  // there is nothing to hand to a worker.
  if (region_ == nullptr) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    region_ = new Region;
  }
  InitRegion(region_, limit);
}

DiskTotal::DiskTotal(Region* region, int fd, size_t share, bool mapped)
    : region_(region),
      fd_(fd),
      share_(share),
      mapped_(mapped),
      limit_(region->limit),
      kept_limit_(region->limit - SpillReserve(region->limit)) {}

Result<std::shared_ptr<DiskTotal>> DiskTotal::Join(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::New(std::string("disk total: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != sizeof(Region)) {
    return errors::New("disk total: the descriptor is not a total's region");
  }
  void* p = ::mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return errors::New(std::string("disk total: ") + std::strerror(errno));
  auto* r = static_cast<Region*>(p);
  if (r->magic != Region::kMagic) {
    ::munmap(p, sizeof(Region));
    return errors::New("disk total: the descriptor is not a total's region");
  }
  int rc = pthread_mutex_lock(&r->mu);
  // With EOWNERDEAD the lock is held all the same, but unlocking without marking it consistent
  // would make the mutex unusable for everyone.
  if (rc == EOWNERDEAD) pthread_mutex_consistent(&r->mu);
  size_t share = 0;
  // Share 0 belongs to the creator, so the search starts at 1 and 0 can stand for none found.
  for (size_t i = 1; i < Region::kShares && share == 0; ++i) {
    if (r->shares[i].pid == 0) share = i;
  }
  if (share != 0) r->shares[share] = {::getpid(), 0, 0};
  pthread_mutex_unlock(&r->mu);
  if (share == 0) {
    ::munmap(p, sizeof(Region));
    return errors::New("disk total: every share of it is taken");
  }
  // A duplicate, so the caller keeps its own descriptor and the destructor closes only this one.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return std::shared_ptr<DiskTotal>(new DiskTotal(r, own, share, true));
}

DiskTotal::~DiskTotal() {
  if (share_ != 0) {
    Lock();
    region_->shares[share_] = {0, 0, 0};
    Unlock();
  }
  if (mapped_) {
    ::munmap(region_, sizeof(Region));
  } else {
    // Only private memory gets its mutex destroyed; other processes may still be using one in a
    // mapped region.
    pthread_mutex_destroy(&region_->mu);
    delete region_;
  }
  if (fd_ >= 0) ::close(fd_);
}

void DiskTotal::Lock() const {
  // A process that died holding the lock left at most one count half
  // changed: each change is one addition to its own share.
  if (pthread_mutex_lock(&region_->mu) == EOWNERDEAD) pthread_mutex_consistent(&region_->mu);
}

void DiskTotal::Unlock() const { pthread_mutex_unlock(&region_->mu); }

bool DiskTotal::Reserve(uint64_t bytes, bool kept) {
  Lock();
  uint64_t used = 0;
  for (const auto& s : region_->shares) used += s.held + s.reserved;
  const uint64_t bound = kept ? kept_limit_ : limit_;
  // Comparing with the remaining room avoids overflow in used + bytes, and testing used first
  // keeps the subtraction from wrapping. With a limit of 800, a kept limit of 700 and 650 used,
  // 100 more bytes are refused for kept files (50 left) but granted otherwise (150 left). A limit
  // of 0 means no bound, yet the bytes are still counted.
  const bool fits = limit_ == 0 || (used <= bound && bytes <= bound - used);
  if (fits) region_->shares[share_].reserved += bytes;
  Unlock();
  return fits;
}

void DiskTotal::Release(uint64_t bytes) {
  Lock();
  auto& own = region_->shares[share_];
  // Releasing more than is reserved stops at zero instead of wrapping: 30 reserved and 50 released
  // leaves 0.
  own.reserved -= std::min(own.reserved, bytes);
  Unlock();
}

void DiskTotal::Add(int64_t delta) {
  Lock();
  auto& own = region_->shares[share_];
  if (delta >= 0) {
    own.held += static_cast<uint64_t>(delta);
  } else {
    own.held -= std::min(own.held, static_cast<uint64_t>(-delta));
  }
  Unlock();
}

uint64_t DiskTotal::Used() const {
  Lock();
  uint64_t used = 0;
  for (const auto& s : region_->shares) used += s.held + s.reserved;
  Unlock();
  return used;
}

void DiskTotal::ReleaseProcess(int pid) {
  // Free shares have pid 0, so 0 must not be searched for. The loop runs on after a match because
  // one process may have joined more than once, and the caller's own share is left alone.
  if (pid <= 0) return;
  Lock();
  for (size_t i = 0; i < Region::kShares; ++i) {
    if (i != share_ && region_->shares[i].pid == pid) region_->shares[i] = {0, 0, 0};
  }
  Unlock();
}

size_t DiskTotal::Processes() const {
  Lock();
  size_t n = 0;
  for (const auto& s : region_->shares) n += s.pid != 0 ? 1 : 0;
  Unlock();
  return n;
}

void BeginClientStatement(duckdb_connection conn) {
  auto mark = MarkOf(conn);
  if (!mark) return;
  std::lock_guard lk(mark->mu);
  mark->made.clear();
}

void DiscardClientStatementWrites(duckdb_connection conn) {
  auto mark = MarkOf(conn);
  if (!mark) return;
  std::vector<std::pair<uint64_t, uint64_t>> made;
  std::shared_ptr<sessionfs::State> files;
  {
    std::lock_guard lk(mark->mu);
    // Swapping empties the list, so a second call finds nothing to discard. The lock is released
    // before DiscardWrites runs, so that work does not hold up RecordMade.
    made.swap(mark->made);
    files = mark->files.lock();
  }
  if (!made.empty() && files) files->DiscardWrites(mark->schema, made);
}

}  // namespace lumetra::render
