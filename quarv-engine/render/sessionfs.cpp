#include "quarv-engine/render/sessionfs.h"

#include <fcntl.h>
#include <sys/stat.h>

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

const char* const kClientStateKey = "lumetra_session_client";

// The mark of a client's connection.
class ClientMark final : public duckdb::ClientContextState {
 public:
  explicit ClientMark(std::string schema) : schema(std::move(schema)) {}
  const std::string schema;
  // What the statement under way made in the scratch directory, and the
  // confinement that keeps it.
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> made;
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
  std::vector<std::shared_ptr<OpenDirectory>> opened;
  for (const auto& path : r) {
    // A run root is the engine's: its own path may hold links; below it
    // nothing is followed.
    opened.push_back(std::make_shared<OpenDirectory>(path, ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  }
  std::lock_guard lk(mu);
  roots = std::move(opened);
}

Scratch State::ScratchOf(const std::string& schema) {
  std::lock_guard lk(mu);
  auto it = scratch.find(schema);
  if (it != scratch.end()) return it->second;
  const std::string name = "session-" + schema;
  int fd = -1;
  if (temp && temp->fd >= 0 && schema.find('/') == std::string::npos && !schema.empty()) {
    if (::mkdirat(temp->fd, name.c_str(), 0700) == 0 || errno == EEXIST) {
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
uint64_t SpillReserve(uint64_t limit) {
  return std::min(limit / 2, std::max(limit / 8, 4 * kDiskTotalLeastRoom));
}
}  // namespace

DiskTotal::DiskTotal(uint64_t limit) : limit_(limit), kept_limit_(limit - SpillReserve(limit)) {}

bool DiskTotal::Reserve(uint64_t bytes, bool kept) {
  std::lock_guard lk(mu_);
  const uint64_t used = held_ + reserved_;
  const uint64_t bound = kept ? kept_limit_ : limit_;
  if (limit_ != 0 && (used > bound || bytes > bound - used)) return false;
  reserved_ += bytes;
  return true;
}

void DiskTotal::Release(uint64_t bytes) {
  std::lock_guard lk(mu_);
  reserved_ -= std::min(reserved_, bytes);
}

void DiskTotal::Add(int64_t delta) {
  std::lock_guard lk(mu_);
  if (delta >= 0) {
    held_ += static_cast<uint64_t>(delta);
  } else {
    held_ -= std::min(held_, static_cast<uint64_t>(-delta));
  }
}

uint64_t DiskTotal::Used() const {
  std::lock_guard lk(mu_);
  return held_ + reserved_;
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
    made.swap(mark->made);
    files = mark->files.lock();
  }
  if (!made.empty() && files) files->DiscardWrites(mark->schema, made);
}

}  // namespace lumetra::render
