// The session file system itself (see sessionfs.h). This source is built
// without RTTI: its vtable then names no type information of DuckDB's
// FileSystem, a data object of DuckDB's library that could not be bound on
// first use and would make the command line load DuckDB at start. It
// includes only DuckDB's file system and exception headers, constructs no
// polymorphic type but its own (DuckDB's exceptions are thrown by
// sessionfs.cpp), and nothing casts the file system by its dynamic type.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "duckdb/common/exception.hpp"  // PermissionException, caught below
#include "quarv-engine/render/sessionfs_internal.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::render::sessionfs {

namespace {

// The session of a client's query.
struct ClientMark {
  std::string schema;
};

// A descriptor closed when it goes out of scope.
struct Fd : util::UniqueFd {
  using util::UniqueFd::UniqueFd;
  bool ok() const { return valid(); }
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

// A duplicate of `fd` (-1 stays -1).
Fd Dup(int fd) { return Fd(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// Walks from the descriptor of `root` to the parent of `path` (components
// after the root's) with O_NOFOLLOW at every step; nullopt when `path` is
// not below `root` or the root could not be opened.
std::optional<Place> Walk(const OpenDirectory& root, const std::vector<std::string>& parts) {
  auto rc = Components(root.path);
  if (!rc || rc->size() > parts.size() || root.fd < 0) return std::nullopt;
  for (size_t i = 0; i < rc->size(); ++i) {
    if ((*rc)[i] != parts[i]) return std::nullopt;
  }
  Fd dir = Dup(root.fd);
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

// The device and inode of `name` in `dir` (the link itself, never followed).
std::optional<std::pair<dev_t, ino_t>> FileId(int dir, const std::string& name) {
  struct stat st {};
  if (dir < 0 || name.empty() || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// The files below `dir` (an open directory), gathered before it is removed.
thread_local std::vector<std::pair<dev_t, ino_t>>* gathered = nullptr;
int GatherFile(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F && gathered != nullptr) gathered->emplace_back(st->st_dev, st->st_ino);
  return 0;
}
std::vector<std::pair<dev_t, ino_t>> FilesBelow(const Fd& dir) {
  std::vector<std::pair<dev_t, ino_t>> out;
  gathered = &out;
  // "/." makes the walk start in the directory, not at its /proc link.
  ::nftw((ProcPath(dir) + "/.").c_str(), GatherFile, 16, FTW_PHYS);
  gathered = nullptr;
  return out;
}

// Every file and directory below `dir` (an open directory) with the bytes
// of the blocks it holds; links and other kinds count as entries too.
thread_local std::vector<std::pair<std::pair<dev_t, ino_t>, uint64_t>>* counted = nullptr;
int CountEntry(const char*, const struct stat* st, int, struct FTW* ftw) {
  if (counted != nullptr && ftw->level > 0) {
    counted->push_back({{st->st_dev, st->st_ino}, static_cast<uint64_t>(st->st_blocks) * 512});
  }
  return 0;
}
std::vector<std::pair<std::pair<dev_t, ino_t>, uint64_t>> EntriesBelow(const Fd& dir) {
  std::vector<std::pair<std::pair<dev_t, ino_t>, uint64_t>> out;
  counted = &out;
  ::nftw((ProcPath(dir) + "/.").c_str(), CountEntry, 16, FTW_PHYS);
  counted = nullptr;
  return out;
}

// Removes the files and directories below the open directory `dir` whose
// (dev, ino) is in `which`, deepest first; a directory that still holds
// other entries stays. Each directory is opened beneath its parent's
// descriptor, never through a link, and each entry is removed by its name
// there: a directory swapped for a link meanwhile leads nowhere else.
// Directories deeper than `depth_left` are not visited.
void RemoveBelowAt(int dir, const std::set<std::pair<dev_t, ino_t>>& which, int depth_left) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
  if (entries == nullptr) {
    if (listing >= 0) ::close(listing);
    return;
  }
  std::vector<std::pair<std::string, struct stat>> found;
  while (const struct dirent* e = ::readdir(entries)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) found.emplace_back(name, st);
  }
  ::closedir(entries);
  for (const auto& [name, st] : found) {
    if (S_ISDIR(st.st_mode)) {
      if (depth_left > 0) {
        const Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.ok()) RemoveBelowAt(sub.get(), which, depth_left - 1);
      }
      if (which.count({st.st_dev, st.st_ino})) ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else if (which.count({st.st_dev, st.st_ino})) {
      // Removed only while the name still holds the entry that was looked at.
      if (FileId(dir, name) == std::make_pair(st.st_dev, st.st_ino)) ::unlinkat(dir, name.c_str(), 0);
    }
  }
}
void RemoveBelow(const Fd& dir, const std::set<std::pair<dev_t, ino_t>>& which) {
  // A scratch folder holds the session's files a few levels deep.
  RemoveBelowAt(dir.get(), which, 64);
}

// What a directory takes on disk when it is made.
constexpr uint64_t kDirectoryBytes = 4096;

// What a write of `bytes` may take on disk: whole blocks, one more for
// the block it may begin in.
uint64_t Reservation(uint64_t bytes) { return (bytes + 8191) / 4096 * 4096; }

// A file whose disk space is counted against a budget: DuckDB's handle of
// it, and a descriptor of the file to learn what it holds.
class CountedHandle final : public duckdb::FileHandle {
 public:
  // `recount` counts the budget's files again from disk (for a budget that
  // files removed from outside may leave counted); it may be empty.
  CountedHandle(duckdb::FileSystem& fs, duckdb::FileHandle* inner, Fd file, std::shared_ptr<Budget> budget, bool spill,
                std::function<void()> recount = {})
      : duckdb::FileHandle(fs, inner->path, inner->flags),
        inner_(inner),
        file_(std::move(file)),
        budget_(std::move(budget)),
        spill_(spill),
        recount_(std::move(recount)) {
    budget_->Settle(file_.get(), 0);
  }

  void Close() override { inner_->Close(); }
  duckdb::idx_t GetProgress() override { return inner_->GetProgress(); }
  duckdb::FileCompressionType GetFileCompressionType() override { return inner_->GetFileCompressionType(); }

  duckdb::FileHandle& inner() { return *inner_; }
  duckdb::FileSystem& local() { return inner_->file_system; }

  // Runs `write` (which adds at most `bytes` to the file) within the budget.
  template <typename F>
  auto Counted(uint64_t bytes, F&& write) {
    const uint64_t reserved = Reservation(bytes);
    if (!budget_->Reserve(reserved)) {
      if (recount_) {
        recount_();
        budget_->Settle(file_.get(), 0);
      }
      if (!recount_ || !budget_->Reserve(reserved)) Full();
    }
    try {
      if constexpr (std::is_void_v<decltype(write())>) {
        write();
        budget_->Settle(file_.get(), reserved);
      } else {
        auto r = write();
        budget_->Settle(file_.get(), reserved);
        return r;
      }
    } catch (...) {
      budget_->Settle(file_.get(), reserved);
      throw;
    }
  }
  // Records what the file holds after it shrank.
  void Shrunk() { budget_->Settle(file_.get(), 0); }

 private:
  [[noreturn]] void Full() const {
    if (budget_->TotalFull()) {
      if (spill_) ThrowOutOfMemory(std::string("could not spill to the temporary directory: ") + kStateDiskFullText);
      ThrowIOError(std::string(kStateDiskFullText) + ": the files they keep may take at most " +
                   std::to_string(budget_->total()->kept_limit()) + " bytes together (" + path + ")");
    }
    const std::string limit = std::to_string(budget_->limit());
    if (spill_) {
      ThrowOutOfMemory("could not spill to the temporary directory: its files would take more than the limit of " +
                       limit + " bytes");
    }
    ThrowIOError(std::string(kScratchFullText) + ": its files may take at most " + limit + " bytes (" + path + ")");
  }

  std::unique_ptr<duckdb::FileHandle> inner_;
  Fd file_;
  std::shared_ptr<Budget> budget_;
  const bool spill_;
  std::function<void()> recount_;
};

class SessionFileSystem final : public duckdb::FileSystem {
 public:
  SessionFileSystem(std::shared_ptr<State> state) : state_(std::move(state)), local_(duckdb::FileSystem::CreateLocal().release()) {}

  std::string GetName() const override { return "SessionFileSystem"; }
  bool CanHandleFile(const std::string&) override { return true; }
  bool IsManuallySet() override { return true; }

  duckdb::unique_ptr<duckdb::FileHandle> OpenFile(const std::string& path, duckdb::FileOpenFlags flags,
                                                  duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) return OpenEngineFile(path, flags, opener);
    const bool writes = flags.OpenForWriting();
    auto place = writes ? InScratch(path, *client) : Readable(path, *client);
    int o = writes ? (flags.OpenForReading() ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (writes && (flags.CreateFileIfNotExists() || flags.OverwriteExistingFile())) o |= O_CREAT;
    if (writes && flags.ExclusiveCreate()) o |= O_CREAT | O_EXCL;
    // A new file is an entry of the scratch directory.
    const bool creates = (o & O_CREAT) != 0 && place.parent.ok() && !place.name.empty() &&
                         !FileId(place.parent.get(), place.name);
    std::optional<Scratch> charged;
    if (creates) {
      charged = ScratchOf(*client);
      Admit(*charged, kEntryLeastBytes, path);
    }
    Fd fd = OpenAt(place, o, 0644);
    if (charged) {
      charged->budget->Settle(fd.get(), kEntryLeastBytes);
      charged->budget->EntryMade();
      struct stat made {};
      if (fd.ok() && ::fstat(fd.get(), &made) == 0) RecordMade(opener, state_, made.st_dev, made.st_ino);
    }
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
    if (!handle) return handle;
    handle.get()->path = path;
    if (!writes) return handle;
    // What the session writes is counted against its scratch directory.
    Scratch scratch = ScratchOf(*client);
    std::shared_ptr<State> state = state_;
    return duckdb::unique_ptr<duckdb::FileHandle>(new CountedHandle(
        *this, handle.release(), std::move(fd), scratch.budget, false, [state, scratch] { state->Recount(scratch); }));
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
    if (!place.parent.ok()) ThrowIOError("Failed to create directory \"" + path + "\": " + std::strerror(EBADF));
    if (FileId(place.parent.get(), place.name)) return;  // there already
    // A directory is an entry of the scratch directory and takes a block.
    auto scratch = ScratchOf(*client);
    Admit(scratch, kDirectoryBytes, path);
    const bool made = ::mkdirat(place.parent.get(), place.name.c_str(), 0755) == 0;
    const int made_errno = errno;
    Fd dir(made ? ::openat(place.parent.get(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
    scratch.budget->Settle(dir.get(), kDirectoryBytes);
    scratch.budget->EntryMade();
    if (!made && made_errno != EEXIST) {
      ThrowIOError("Failed to create directory \"" + path + "\": " + std::strerror(made_errno));
    }
    struct stat st {};
    if (made && dir.ok() && ::fstat(dir.get(), &st) == 0) RecordMade(opener, state_, st.st_dev, st.st_ino);
  }
  void RemoveDirectory(const std::string& path, duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) return local_->RemoveDirectory(path, opener);
    auto place = InScratch(path, *client);
    if (place.name.empty() || !place.parent.ok()) Refuse(path, "remove this directory");
    Fd dir = OpenAt(place, O_RDONLY | O_DIRECTORY);
    if (!dir.ok()) return;
    const auto files = FilesBelow(dir);
    local_->RemoveDirectory(ProcPath(dir), opener);
    ::unlinkat(place.parent.get(), place.name.c_str(), AT_REMOVEDIR);
    auto budget = ScratchOf(*client).budget;
    for (const auto& [dev, ino] : files) budget->Forget(dev, ino);
  }
  void RemoveFile(const std::string& path, duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) {
      auto spilled = SpillFile(path);
      local_->RemoveFile(path, opener);
      if (spilled) state_->spill->Forget(spilled->first, spilled->second);
      return;
    }
    auto place = InScratch(path, *client);
    if (!Unlink(place, *client)) ThrowIOError("Could not remove file \"" + path + "\": " + std::strerror(errno));
  }
  bool TryRemoveFile(const std::string& path, duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) {
      auto spilled = SpillFile(path);
      const bool removed = local_->TryRemoveFile(path, opener);
      if (removed && spilled) state_->spill->Forget(spilled->first, spilled->second);
      return removed;
    }
    auto place = InScratch(path, *client);
    return Unlink(place, *client);
  }
  void MoveFile(const std::string& source, const std::string& target,
                duckdb::optional_ptr<duckdb::FileOpener> opener) override {
    auto client = Client(opener);
    if (!client) return local_->MoveFile(source, target, opener);
    auto from = InScratch(source, *client), to = InScratch(target, *client);
    const auto moved = FileId(from.parent.get(), from.name), replaced = FileId(to.parent.get(), to.name);
    if (from.name.empty() || to.name.empty() || !from.parent.ok() || !to.parent.ok() ||
        ::renameat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) != 0) {
      ThrowIOError("Could not rename file \"" + source + "\" to \"" + target + "\": " + std::strerror(errno));
    }
    if (replaced && replaced != moved) ScratchOf(*client).budget->Forget(replaced->first, replaced->second);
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
    auto reachable = [&](const std::string& match) {
      try {
        return Kind(match, *client) != 0;
      } catch (const duckdb::PermissionException&) {
        return false;
      }
    };
    // Below a root, the pattern is expanded in the directory opened for it,
    // never in what its path names now.
    auto parts = Components(path);
    if (parts) {
      auto dirs = state_->Roots();
      if (auto scratch = ScratchOf(*client); scratch.dir) dirs.push_back(scratch.dir);
      for (const auto& dir : dirs) {
        auto rc = Components(dir->path);
        if (!rc || dir->fd < 0 || rc->size() > parts->size() || !std::equal(rc->begin(), rc->end(), parts->begin())) {
          continue;
        }
        const std::string opened = "/proc/self/fd/" + std::to_string(dir->fd);
        std::string pattern = opened;
        for (size_t i = rc->size(); i < parts->size(); ++i) pattern += "/" + (*parts)[i];
        auto matches = local_->Glob(pattern, opener);
        for (auto& match : matches) {
          if (match.path.rfind(opened, 0) == 0) match.path = dir->path + match.path.substr(opened.size());
        }
        return ReachableMatches(std::move(matches), reachable);
      }
    }
    return ReachableMatches(local_->Glob(path, opener), reachable);
  }

  // The handles of this file system are CountedHandles (the others are the
  // local file system's): their I/O goes to the file they wrap, and what a
  // write or a shrink changes on disk is counted.
  void Read(duckdb::FileHandle& h, void* buffer, int64_t n, duckdb::idx_t location) override {
    auto& c = Counted(h);
    c.local().Read(c.inner(), buffer, n, location);
  }
  int64_t Read(duckdb::FileHandle& h, void* buffer, int64_t n) override {
    auto& c = Counted(h);
    return c.local().Read(c.inner(), buffer, n);
  }
  void Write(duckdb::FileHandle& h, void* buffer, int64_t n, duckdb::idx_t location) override {
    auto& c = Counted(h);
    c.Counted(static_cast<uint64_t>(std::max<int64_t>(n, 0)), [&] { c.local().Write(c.inner(), buffer, n, location); });
  }
  int64_t Write(duckdb::FileHandle& h, void* buffer, int64_t n) override {
    auto& c = Counted(h);
    return c.Counted(static_cast<uint64_t>(std::max<int64_t>(n, 0)), [&] { return c.local().Write(c.inner(), buffer, n); });
  }
  bool Trim(duckdb::FileHandle& h, duckdb::idx_t offset, duckdb::idx_t length) override {
    auto& c = Counted(h);
    const bool trimmed = c.local().Trim(c.inner(), offset, length);
    c.Shrunk();
    return trimmed;
  }
  void Truncate(duckdb::FileHandle& h, int64_t size) override {
    auto& c = Counted(h);
    // Growing by truncation takes no blocks; shrinking frees them.
    c.local().Truncate(c.inner(), size);
    c.Shrunk();
  }
  int64_t GetFileSize(duckdb::FileHandle& h) override { return Counted(h).local().GetFileSize(Counted(h).inner()); }
  duckdb::timestamp_t GetLastModifiedTime(duckdb::FileHandle& h) override {
    return Counted(h).local().GetLastModifiedTime(Counted(h).inner());
  }
  std::string GetVersionTag(duckdb::FileHandle& h) override { return Counted(h).local().GetVersionTag(Counted(h).inner()); }
  duckdb::FileType GetFileType(duckdb::FileHandle& h) override { return Counted(h).local().GetFileType(Counted(h).inner()); }
  void FileSync(duckdb::FileHandle& h) override { Counted(h).local().FileSync(Counted(h).inner()); }
  void Seek(duckdb::FileHandle& h, duckdb::idx_t location) override { Counted(h).local().Seek(Counted(h).inner(), location); }
  void Reset(duckdb::FileHandle& h) override { Counted(h).local().Reset(Counted(h).inner()); }
  duckdb::idx_t SeekPosition(duckdb::FileHandle& h) override { return Counted(h).local().SeekPosition(Counted(h).inner()); }
  bool CanSeek() override { return local_->CanSeek(); }
  bool OnDiskFile(duckdb::FileHandle& h) override { return Counted(h).local().OnDiskFile(Counted(h).inner()); }

  std::string PathSeparator(const std::string& path) override { return local_->PathSeparator(path); }

 private:
  // The session of the client whose query opens a file, or nullopt for the
  // engine's own connections.
  static std::optional<ClientMark> Client(duckdb::optional_ptr<duckdb::FileOpener> opener) {
    auto schema = ClientSchema(opener);
    if (!schema) return std::nullopt;
    return ClientMark{std::move(*schema)};
  }

  static CountedHandle& Counted(duckdb::FileHandle& h) { return static_cast<CountedHandle&>(h); }

  Scratch ScratchOf(const ClientMark& client) const { return state_->ScratchOf(client.schema); }

  // Reserves one new entry and `bytes` of the scratch directory, counting
  // it again from disk once when it seems full (files removed from outside
  // are counted out); fails with kScratchFullText. The bytes are settled by
  // the caller, and the entry with EntryMade.
  void Admit(const Scratch& scratch, uint64_t bytes, const std::string& path) const {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (scratch.budget->ReserveEntry()) {
        if (scratch.budget->Reserve(bytes)) return;
        scratch.budget->EntryMade();
      }
      if (attempt == 0) state_->Recount(scratch);
    }
    if (scratch.budget->PoolFull()) {
      ThrowIOError(std::string(kScratchFullText) + ": " + kInstanceEntriesFullText + ", " +
                   std::to_string(scratch.budget->pool()->limit()) + " together (" + path + ")");
    }
    if (scratch.budget->TotalFull()) {
      ThrowIOError(std::string(kStateDiskFullText) + ": the files they keep may take at most " +
                   std::to_string(scratch.budget->total()->kept_limit()) + " bytes together (" + path + ")");
    }
    ThrowIOError(std::string(kScratchFullText) + ": it may hold at most " +
                 std::to_string(scratch.budget->entry_limit()) + " files and directories in " +
                 std::to_string(scratch.budget->limit()) + " bytes (" + path + ")");
  }

  // The place of `path` below the client's scratch directory, which is made
  // when missing; refuses any other path.
  Place InScratch(const std::string& path, const ClientMark& client) const {
    auto parts = Components(path);
    if (!parts) Refuse(path, "write to a relative path or one with \"..\"");
    auto scratch = ScratchOf(client);
    auto place = scratch.dir ? Walk(*scratch.dir, *parts) : std::nullopt;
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
      if (auto place = Walk(*root, *parts)) return std::move(*place);
    }
    auto scratch = ScratchOf(client);
    if (scratch.dir) {
      if (auto place = Walk(*scratch.dir, *parts)) return std::move(*place);
    }
    Refuse(path, "read outside the runs of the session");
  }

  // Removes the file of `place` in the client's scratch directory; false
  // with errno when it cannot.
  bool Unlink(const Place& place, const ClientMark& client) const {
    if (place.name.empty() || !place.parent.ok()) {
      errno = EPERM;
      return false;
    }
    const auto id = FileId(place.parent.get(), place.name);
    if (::unlinkat(place.parent.get(), place.name.c_str(), 0) != 0) return false;
    if (id) ScratchOf(client).budget->Forget(id->first, id->second);
    return true;
  }

  // The name of `path` when it is a file DuckDB keeps in the instance's
  // temporary directory itself (not in a session's scratch directory).
  std::optional<std::string> SpillName(const std::string& path) const {
    auto parts = Components(path);
    auto root = Components(state_->temp_directory);
    if (!parts || !root || parts->size() != root->size() + 1) return std::nullopt;
    for (size_t i = 0; i < root->size(); ++i) {
      if ((*root)[i] != (*parts)[i]) return std::nullopt;
    }
    if (parts->back().rfind("session-", 0) == 0) return std::nullopt;
    return parts->back();
  }
  std::optional<std::pair<dev_t, ino_t>> SpillFile(const std::string& path) const {
    auto name = SpillName(path);
    if (!name) return std::nullopt;
    return FileId(state_->temp->fd, *name);
  }

  // The engine's own files; what DuckDB spills is counted against the
  // instance's spill limit.
  duckdb::unique_ptr<duckdb::FileHandle> OpenEngineFile(const std::string& path, duckdb::FileOpenFlags flags,
                                                        duckdb::optional_ptr<duckdb::FileOpener> opener) {
    auto handle = local_->OpenFile(path, flags, opener);
    if (!handle || !flags.OpenForWriting()) return handle;
    auto name = SpillName(path);
    if (!name) return handle;
    Fd file(::openat(state_->temp->fd, name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.ok()) return handle;
    return duckdb::unique_ptr<duckdb::FileHandle>(
        new CountedHandle(*this, handle.release(), std::move(file), state_->spill, true));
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

OpenDirectory::~OpenDirectory() {
  if (fd >= 0) ::close(fd);
}

bool EntryPool::Take() {
  std::lock_guard lk(mu_);
  if (limit_ != 0 && used_ >= limit_) return false;
  ++used_;
  return true;
}

void EntryPool::Add(int64_t delta) {
  std::lock_guard lk(mu_);
  if (delta >= 0) {
    used_ += static_cast<uint64_t>(delta);
  } else {
    used_ -= std::min(used_, static_cast<uint64_t>(-delta));
  }
}

uint64_t EntryPool::Used() const {
  std::lock_guard lk(mu_);
  return used_;
}

Budget::~Budget() {
  if (pool_) pool_->Add(-static_cast<int64_t>(held_.size() + entries_reserved_));
  if (!total_) return;
  total_->Release(reserved_);
  total_->Add(-static_cast<int64_t>(held_bytes_));
}

bool Budget::Reserve(uint64_t bytes) {
  std::lock_guard lk(mu_);
  const uint64_t used = held_bytes_ + reserved_;
  if (limit_ != 0 && (used > limit_ || bytes > limit_ - used)) {
    total_full_ = false;
    return false;
  }
  if (total_ && !total_->Reserve(bytes, kept_)) {
    total_full_ = true;
    return false;
  }
  reserved_ += bytes;
  return true;
}

void Budget::Settle(int fd, uint64_t reserved) {
  struct stat st {};
  const bool known = fd >= 0 && ::fstat(fd, &st) == 0;
  std::lock_guard lk(mu_);
  const uint64_t released = std::min(reserved_, reserved);
  reserved_ -= released;
  if (total_) total_->Release(released);
  if (!known) return;
  // A file with no name left frees its blocks when its last descriptor
  // closes; until then they stay counted.
  auto [it, added] = held_.try_emplace({st.st_dev, st.st_ino}, 0);
  if (added && pool_) pool_->Add(1);
  uint64_t& held = it->second;
  const uint64_t now = std::max(static_cast<uint64_t>(st.st_blocks) * 512, kEntryLeastBytes);
  held_bytes_ = held_bytes_ - std::min(held_bytes_, held) + now;
  if (total_) total_->Add(static_cast<int64_t>(now) - static_cast<int64_t>(held));
  held = now;
}

bool Budget::TotalFull() const {
  std::lock_guard lk(mu_);
  return total_full_;
}

bool Budget::PoolFull() const {
  std::lock_guard lk(mu_);
  return pool_full_;
}

bool Budget::ReserveEntry() {
  std::lock_guard lk(mu_);
  pool_full_ = false;
  if (entry_limit_ != 0 && held_.size() + entries_reserved_ >= entry_limit_) return false;
  if (pool_ && !pool_->Take()) {
    pool_full_ = true;
    return false;
  }
  ++entries_reserved_;
  return true;
}

void Budget::EntryMade() {
  std::lock_guard lk(mu_);
  if (entries_reserved_ == 0) return;
  --entries_reserved_;
  if (pool_) pool_->Add(-1);
}

void Budget::Forget(dev_t dev, ino_t ino) {
  std::lock_guard lk(mu_);
  auto it = held_.find({dev, ino});
  if (it == held_.end()) return;
  held_bytes_ -= std::min(held_bytes_, it->second);
  if (total_) total_->Add(-static_cast<int64_t>(it->second));
  held_.erase(it);
  if (pool_) pool_->Add(-1);
}

void Budget::Recount(const std::map<std::pair<dev_t, ino_t>, uint64_t>& on_disk) {
  std::lock_guard lk(mu_);
  const uint64_t before = held_bytes_;
  const int64_t entries_before = static_cast<int64_t>(held_.size());
  held_ = on_disk;
  held_bytes_ = 0;
  for (auto& [id, bytes] : held_) {
    bytes = std::max(bytes, kEntryLeastBytes);
    held_bytes_ += bytes;
  }
  if (total_) total_->Add(static_cast<int64_t>(held_bytes_) - static_cast<int64_t>(before));
  if (pool_) pool_->Add(static_cast<int64_t>(held_.size()) - entries_before);
}

uint64_t Budget::Used() const {
  std::lock_guard lk(mu_);
  return held_bytes_ + reserved_;
}

uint64_t Budget::Entries() const {
  std::lock_guard lk(mu_);
  return held_.size();
}

void State::Recount(const Scratch& scratch) const {
  if (!scratch.dir || scratch.dir->fd < 0 || !scratch.budget) return;
  Fd dir(::openat(scratch.dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return;
  std::map<std::pair<dev_t, ino_t>, uint64_t> on_disk;
  for (const auto& [id, bytes] : EntriesBelow(dir)) on_disk[id] = bytes;
  scratch.budget->Recount(on_disk);
}

void State::DiscardWrites(const std::string& schema, const std::vector<std::pair<uint64_t, uint64_t>>& files) {
  Scratch scratch = ScratchOf(schema);
  if (!scratch.dir || scratch.dir->fd < 0) return;
  Fd dir(::openat(scratch.dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return;
  std::set<std::pair<dev_t, ino_t>> made;
  for (const auto& [dev, ino] : files) made.emplace(static_cast<dev_t>(dev), static_cast<ino_t>(ino));
  RemoveBelow(dir, made);
  Recount(scratch);
}

duckdb::unique_ptr<duckdb::FileSystem> NewSessionFileSystem(std::shared_ptr<State> state) {
  return duckdb::unique_ptr<duckdb::FileSystem>(new SessionFileSystem(std::move(state)));
}

}  // namespace lumetra::render::sessionfs
