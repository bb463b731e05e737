// The session file system itself (see sessionfs.h). This source is built
// without RTTI: its vtable then names no type information of DuckDB's
// FileSystem, a data object of DuckDB's library that could not be bound on
// first use and would make the command line load DuckDB at start. It
// includes only DuckDB's file system and exception headers, constructs no
// polymorphic type but its own (DuckDB's exceptions are thrown by
// sessionfs.cpp), and nothing casts the file system by its dynamic type.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "duckdb/common/exception.hpp"  // PermissionException, caught below
#include "quarv-engine/render/sessionfs_internal.h"

namespace lumetra::render::sessionfs {

namespace {

// The session of a client's query.
struct ClientMark {
  std::string schema;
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
  ThrowPermissionError("a render session's query cannot " + why + " (" + path + ")");
}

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
  SessionFileSystem(std::shared_ptr<State> state) : state_(std::move(state)), local_(duckdb::FileSystem::CreateLocal().release()) {}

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
      ThrowIOError("Cannot open file \"" + path + "\": " + std::strerror(errno));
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
    if (handle) handle.get()->path = path;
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
      ThrowIOError("Failed to create directory \"" + path + "\": " + std::strerror(errno));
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
      ThrowIOError("Could not remove file \"" + path + "\": " + std::strerror(errno));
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
      ThrowIOError("Could not rename file \"" + source + "\" to \"" + target + "\": " + std::strerror(errno));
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
    return ReachableMatches(local_->Glob(path, opener), [&](const std::string& match) {
      try {
        return Kind(match, *client) != 0;
      } catch (const duckdb::PermissionException&) {
        return false;
      }
    });
  }

  // Handles are the local file system's; these are never reached with
  // them, but route there all the same.
  std::string PathSeparator(const std::string& path) override { return local_->PathSeparator(path); }

 private:
  // The session of the client whose query opens a file, or nullopt for the
  // engine's own connections.
  static std::optional<ClientMark> Client(duckdb::optional_ptr<duckdb::FileOpener> opener) {
    auto schema = ClientSchema(opener);
    if (!schema) return std::nullopt;
    return ClientMark{std::move(*schema)};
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
  // A plain unique_ptr: DuckDB's checked one would construct DuckDB's
  // exceptions here.
  std::unique_ptr<duckdb::FileSystem> local_;
};

}  // namespace

duckdb::unique_ptr<duckdb::FileSystem> NewSessionFileSystem(std::shared_ptr<State> state) {
  return duckdb::unique_ptr<duckdb::FileSystem>(new SessionFileSystem(std::move(state)));
}

}  // namespace lumetra::render::sessionfs
