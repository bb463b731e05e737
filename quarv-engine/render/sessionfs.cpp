#include "quarv-engine/render/sessionfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_opener.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"

namespace lumetra::render {

namespace {

const char* const kClientStateKey = "lumetra_session_client";

// The mark of a client's connection.
class ClientMark final : public duckdb::ClientContextState {
 public:
  explicit ClientMark(std::string schema) : schema(std::move(schema)) {}
  const std::string schema;
};

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The components of an absolute path; nullopt for a relative path or one
// with a ".." component. Empty and "." components are left out.
std::optional<std::vector<std::string>> Components(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    i = j + 1;
  }
  return out;
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw duckdb::PermissionException("a render session's query cannot %s (%s)", why, path);
}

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

// Where a path of a client lies: the descriptor of its parent directory,
// reached without following links, and its last component ("" when the
// path is the root itself).
struct Place {
  Fd parent;
  std::string name;
};

// Walks from `root` to the parent of `path` (components after the root's)
// with O_NOFOLLOW at every step; nullopt when `path` is not below `root`.
std::optional<Place> Walk(const std::string& root, const std::vector<std::string>& parts, bool create_root) {
  auto rc = Components(root);
  if (!rc || rc->size() > parts.size()) return std::nullopt;
  for (size_t i = 0; i < rc->size(); ++i) {
    if ((*rc)[i] != parts[i]) return std::nullopt;
  }
  if (create_root && ::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // The root itself is the engine's: its own path may hold links.
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::nullopt;
  if (parts.size() == rc->size()) return Place{std::move(dir), ""};
  for (size_t i = rc->size(); i + 1 < parts.size(); ++i) {
    Fd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      if (errno == ENOENT) return Place{Fd(), parts.back()};  // reached, but missing
      Refuse("/" + parts[i], "follow links or leave the session's directories");
    }
    dir = std::move(next);
  }
  return Place{std::move(dir), parts.back()};
}

// Opens the last component of `place` with `flags` and O_NOFOLLOW; -1 with
// errno when it cannot be opened.
Fd OpenAt(const Place& place, int flags, mode_t mode = 0) {
  if (!place.parent.ok()) {
    errno = ENOENT;
    return Fd();
  }
  if (place.name.empty()) return Fd(::openat(place.parent.get(), ".", flags | O_CLOEXEC, mode));
  return Fd(::openat(place.parent.get(), place.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

std::string ProcPath(const Fd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

class SessionFileSystem final : public duckdb::FileSystem {
 public:
  SessionFileSystem(std::shared_ptr<State> state) : state_(std::move(state)), local_(duckdb::FileSystem::CreateLocal()) {}

  std::string GetName() const override { return "SessionFileSystem"; }
  bool CanHandleFile(const std::string&) override { return true; }
  bool IsManuallySet() override { return true; }

  duckdb::unique_ptr<duckdb::FileHandle> OpenFile(const std::string& path, duckdb::FileOpenFlags flags,
                                                  duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) return local_->OpenFile(path, flags, opener);
    const bool writes = flags.OpenForWriting();
    auto place = writes ? InScratch(path, *client) : Readable(path, *client);
    int o = writes ? (flags.OpenForReading() ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (writes && (flags.CreateFileIfNotExists() || flags.OverwriteExistingFile())) o |= O_CREAT;
    if (writes && flags.ExclusiveCreate()) o |= O_CREAT | O_EXCL;
    Fd fd = OpenAt(place, o, 0644);
    if (!fd.ok()) {
      if (errno == ENOENT && flags.ReturnNullIfNotExists()) return nullptr;
      if (errno == EEXIST && flags.ReturnNullIfExists()) return nullptr;
      if (errno == ELOOP) Refuse(path, "follow links");
      throw duckdb::IOException("Cannot open file \"%s\": %s", path, std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      Refuse(path, "open anything but a regular file");
    }
    // DuckDB opens the file that was reached, not the path again.
    // The file exists now: an exclusive creation was done above.
    const duckdb::idx_t exclusive =
        duckdb::FileOpenFlags::FILE_FLAGS_EXCLUSIVE_CREATE | duckdb::FileOpenFlags::FILE_FLAGS_NULL_IF_EXISTS;
    duckdb::FileOpenFlags reopen(flags.GetFlagsInternal() & ~exclusive, flags.Lock(), flags.Compression());
    auto handle = local_->OpenFile(ProcPath(fd), reopen, opener);
    if (handle) handle->path = path;
    return handle;
  }

  bool FileExists(const std::string& path, duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) return local_->FileExists(path, opener);
    return Kind(path, *client) == S_IFREG;
  }
  bool DirectoryExists(const std::string& path, duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) return local_->DirectoryExists(path, opener);
    return Kind(path, *client) == S_IFDIR;
  }
  bool IsPipe(const std::string& path, duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) return local_->IsPipe(path, opener);
    return false;
  }
  void CreateDirectory(const std::string& path, duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) return local_->CreateDirectory(path, opener);
    auto place = InScratch(path, *client);
    if (place.name.empty()) return;
    if (!place.parent.ok() || (::mkdirat(place.parent.get(), place.name.c_str(), 0755) != 0 && errno != EEXIST)) {
      throw duckdb::IOException("Failed to create directory \"%s\": %s", path, std::strerror(errno));
    }
  }
  void RemoveDirectory(const std::string& path, duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) return local_->RemoveDirectory(path, opener);
    auto place = InScratch(path, *client);
    if (place.name.empty() || !place.parent.ok()) Refuse(path, "remove this directory");
    Fd dir = OpenAt(place, O_PATH | O_DIRECTORY);
    if (!dir.ok()) return;
    local_->RemoveDirectory(ProcPath(dir), opener);
    ::unlinkat(place.parent.get(), place.name.c_str(), AT_REMOVEDIR);
  }
  void RemoveFile(const std::string& path, duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) return local_->RemoveFile(path, opener);
    auto place = InScratch(path, *client);
    if (place.name.empty() || !place.parent.ok() || ::unlinkat(place.parent.get(), place.name.c_str(), 0) != 0) {
      throw duckdb::IOException("Could not remove file \"%s\": %s", path, std::strerror(errno));
    }
  }
  bool TryRemoveFile(const std::string& path, duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) return local_->TryRemoveFile(path, opener);
    auto place = InScratch(path, *client);
    return !place.name.empty() && place.parent.ok() && ::unlinkat(place.parent.get(), place.name.c_str(), 0) == 0;
  }
  void MoveFile(const std::string& source, const std::string& target,
                duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) return local_->MoveFile(source, target, opener);
    auto from = InScratch(source, *client), to = InScratch(target, *client);
    if (from.name.empty() || to.name.empty() || !from.parent.ok() || !to.parent.ok() ||
        ::renameat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) != 0) {
      throw duckdb::IOException("Could not rename file \"%s\" to \"%s\": %s", source, target, std::strerror(errno));
    }
  }
  bool ListFiles(const std::string& directory, const std::function<void(const std::string&, bool)>& callback,
                 duckdb::FileOpener* opener) override {
    auto client = Client(opener);
    if (!client) return local_->ListFiles(directory, callback, opener);
    auto place = Readable(directory, *client);
    Fd dir = OpenAt(place, O_RDONLY | O_DIRECTORY);
    if (!dir.ok()) return false;
    return local_->ListFiles(ProcPath(dir), callback, opener);
  }
  duckdb::vector<duckdb::OpenFileInfo> Glob(const std::string& path, duckdb::FileOpener* opener) override {
    auto client = Client(opener);
    if (!client) return local_->Glob(path, opener);
    // The matches are those reached without a link, in the allowed places.
    duckdb::vector<duckdb::OpenFileInfo> out;
    for (auto& match : local_->Glob(path, opener)) {
      bool reachable = false;
      try {
        reachable = Kind(match.path, *client) != 0;
      } catch (const duckdb::PermissionException&) {
      }
      if (reachable) out.push_back(std::move(match));
    }
    return out;
  }

  // Handles are the local file system's; these are never reached with
  // them, but route there all the same.
  std::string PathSeparator(const std::string& path) override { return local_->PathSeparator(path); }

 private:
  // The mark of the client whose query opens a file, or null for the
  // engine's own connections.
  duckdb::shared_ptr<ClientMark> Client(duckdb::optional_ptr<duckdb::FileOpener> opener) const {
    auto context = duckdb::FileOpener::TryGetClientContext(opener);
    if (!context || !context->registered_state) return nullptr;
    return context->registered_state->Get<ClientMark>(kClientStateKey);
  }

  // The place of `path` below the client's scratch directory, which is made
  // when missing; refuses any other path.
  Place InScratch(const std::string& path, const ClientMark& client) const {
    auto parts = Components(path);
    if (!parts) Refuse(path, "write to a relative path or one with \"..\"");
    auto place = Walk(state_->ScratchDirectory(client.schema), *parts, true);
    if (!place) {
      Refuse(path, "write outside its scratch directory " + state_->ScratchDirectory(client.schema));
    }
    return std::move(*place);
  }

  // The place of `path` below a run root or the client's scratch directory;
  // refuses any other path.
  Place Readable(const std::string& path, const ClientMark& client) const {
    auto parts = Components(path);
    if (!parts) Refuse(path, "read a relative path or one with \"..\"");
    for (const auto& root : state_->Roots()) {
      if (auto place = Walk(root, *parts, false)) return std::move(*place);
    }
    if (auto place = Walk(state_->ScratchDirectory(client.schema), *parts, false)) return std::move(*place);
    Refuse(path, "read outside the runs of the session");
  }

  // S_IFREG or S_IFDIR for a reachable file or directory, else 0.
  mode_t Kind(const std::string& path, const ClientMark& client) const {
    Place place;
    try {
      place = Readable(path, client);
    } catch (const duckdb::PermissionException&) {
      return 0;
    }
    Fd fd = OpenAt(place, O_PATH);
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return S_IFREG;
    if (S_ISDIR(st.st_mode)) return S_IFDIR;
    return 0;
  }

  std::shared_ptr<State> state_;
  duckdb::unique_ptr<duckdb::FileSystem> local_;
};

}  // namespace

Result<std::shared_ptr<SessionFileAccess>> InstallSessionFileSystem(duckdb_connection conn,
                                                                    const std::string& temp_directory) {
  if (conn == nullptr) return errors::New("duckdb connection is nil");
  if (temp_directory.empty() || temp_directory[0] != '/') {
    return errors::New("the instance's temporary directory must be an absolute path");
  }
  auto state = std::make_shared<State>();
  state->temp_directory = temp_directory;
  try {
    auto* connection = reinterpret_cast<duckdb::Connection*>(conn);
    connection->context->db->GetFileSystem().RegisterSubSystem(duckdb::make_uniq<SessionFileSystem>(state));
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

}  // namespace lumetra::render
