/*
 * Packs a run folder into a zip archive and unpacks an archive into a folder. On export,
 * zipDirectory lets Exporter walk the folder and queue entries; most contents are read only when
 * zip_close calls FileSourceCallback, so the sources, the context and the failure slot must live
 * until then. On import, getRunIDFromZipFn checks the layout, estimatedUnzipSizeFn adds up the
 * declared sizes, and unzipFn compares the byte ranges of the entries before it writes anything.
 * These import calls are independent: each opens the archive again, and unzipFn does not repeat
 * the layout check.
 */
#include "quarv-engine/run/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/paths.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::run {
namespace {

constexpr mode_t kDirMode = fsops::kPrivateDirMode;
constexpr mode_t kFileMode = fsops::kPrivateFileMode;


Error Unknown(Error cause) { return message::WithCause(message::New("common.UNKNOWN_ERROR"), std::move(cause)); }

// The reason is shown in the explanation: without it, a text answer could
// not say which requirement the archive missed.
Error ZipInvalid(const std::string& zip_path, Error cause) {
  // The text is taken before `cause` is moved into the message two lines below; read afterwards,
  // it would be that of a moved-from error.
  const std::string reason = cause ? errors::TextOf(cause) : "unknown";
  return message::WithMetadata(message::WithCause(message::New("engine.run.ZIP_FILE_INVALID"), std::move(cause)),
                               {{"zipPath", zip_path}, {"reason", reason}});
}

std::string ZipErrorText(zip_t* za) { return zip_strerror(za); }

// When zip_open fails there is no archive to ask for a text, just a code. The text belongs to `e`,
// so it is copied before zip_error_fini releases it.
std::string ZipErrorCodeText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// Discarding closes an archive without writing its changes, which fits both a read-only archive
// and an export given up halfway. A successful zip_close has already freed the handle, so the
// owner must then release it instead of running this.
struct ZipCloser {
  void operator()(zip_t* za) const {
    if (za) zip_discard(za);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// ---- export ----

// One file of the archive, read when libzip writes the archive. The file is
// opened only then (never through a link), so a large run does not hold a
// descriptor per file, and every read looks at the context first.
struct FileSource {
  std::string path;
  // Borrowed from the caller of zipDirectory; it is read during zip_close, long after the walk
  // that set it.
  const Context* ctx = nullptr;
  int fd = -1;
  time_t mtime = 0;
  uint64_t size = 0;
  Error* failure = nullptr;  // the first failure of any source, for the caller
  zip_error_t error{};
};

// libzip drives a source through these commands. A failing step leaves two traces: the detailed
// Error in `failure`, which zipDirectory returns, and a zip code in `error`, which libzip fetches
// with ZIP_SOURCE_ERROR. The FileSource itself is not deleted here, since Exporter::sources owns
// it.
zip_int64_t FileSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(userdata);
  auto fail = [&](Error err, int zip_code) -> zip_int64_t {
    // A later failure does not replace the first, which is the one that explains why the archive
    // was given up.
    if (!*s->failure) *s->failure = std::move(err);
    zip_error_set(&s->error, zip_code, 0);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (s->fd < 0) {
        return fail(message::WithMetadata(message::WithCause(message::New("engine.run.READ_RUN_FILE"),
                                                             util::NewSysError("open", s->path, errno)),
                                          {{"filePath", s->path}}),
                    ZIP_ER_OPEN);
      }
      return 0;
    case ZIP_SOURCE_READ: {
      // Cancellation is checked for each block, so one very large file cannot delay it until its
      // end. The code makes zip_close fail, and zipDirectory then reports the context's error.
      if (auto err = s->ctx->Err()) return fail(err, ZIP_ER_CANCELLED);
      const ssize_t n = util::RetryOnEINTR([&] { return ::read(s->fd, data, len); });
      if (n < 0) {
        return fail(Unknown(errors::Wrap("failed to write file to zip", util::NewSysError("read", s->path, errno))),
                    ZIP_ER_READ);
      }
      // Zero tells libzip that the file has ended; a short count is fine, as libzip asks again.
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // Only the time is marked valid. The size is left undeclared, so libzip takes the length
      // from what the reads deliver, even if the file grows after the walk.
      st->valid = ZIP_STAT_MTIME;
      st->mtime = s->mtime;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      // A source can be freed while still open, for example when writing stops midway. Setting the
      // descriptor to -1 here and on close keeps the same number from being closed twice, when it
      // might already belong to another file.
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not in the list, so libzip reads the source from front to back. The -1 ends the
      // variable argument list and has to stay last.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The whole content of a regular file, opened without following a link.
Result<std::string> ReadNoFollow(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return util::NewSysError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return util::NewSysError("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Holds what one export needs while it walks. Add* methods queue entries in `za`, and nothing
// reaches the disk before zip_close. `sources` keeps the FileSource objects alive for that moment,
// so an Exporter must outlive its archive handle.
struct Exporter {
  const Context& ctx;
  zip_t* za;
  std::string src;
  std::string root;
  const std::map<std::string, ContentRewrite>& rewrites;
  std::vector<std::unique_ptr<FileSource>> sources;
  Error failure;  // set by a source while the archive is written

  Error AddDir(const std::string& name, const struct stat& st) {
    // Callers pass the name with its trailing "/". The mode goes into the external attributes,
    // because the zip entry has no other field for it here.
    zip_int64_t idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (idx < 0) return Unknown(errors::Wrap("failed to create directory in zip", errors::New(ZipErrorText(za))));
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), st.st_mtime, 0);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     ZipEntryAttributes(S_IFDIR, st.st_mode));
    return nullptr;
  }

  // Adds `zs` as the file `name`, deflated, with the time and mode of `st`;
  // the source is freed when it cannot be added.
  Error AddEntry(const std::string& name, zip_source_t* zs, const struct stat& st) {
    // On success the archive takes over `zs`, and the caller must not free it. On failure it still
    // belongs to this code, hence the explicit free in the error branch.
    zip_int64_t idx = zip_file_add(za, name.c_str(), zs, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(zs);
      return Unknown(errors::Wrap("failed to create file in zip", errors::New(ZipErrorText(za))));
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), st.st_mtime, 0);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     ZipEntryAttributes(S_IFREG, st.st_mode));
    return nullptr;
  }

  Error AddFile(const std::string& name, const std::string& path, const struct stat& st) {
    // The object lives on the heap because libzip keeps its raw address. Growing the `sources`
    // vector moves the unique_ptr but not the FileSource it points to.
    auto source = std::make_unique<FileSource>();
    source->path = path;
    source->ctx = &ctx;
    source->mtime = st.st_mtime;
    source->size = static_cast<uint64_t>(st.st_size);
    source->failure = &failure;
    zip_error_init(&source->error);
    zip_source_t* zs = zip_source_function(za, FileSourceCallback, source.get());
    if (!zs) return Unknown(errors::Wrap("failed to create file in zip", errors::New(ZipErrorText(za))));
    // If this fails, the source is freed inside AddEntry, which runs the callback's free command
    // while `source` is still alive in this scope. Only an accepted source is handed to `sources`.
    if (Error err = AddEntry(name, zs, st)) return err;
    sources.push_back(std::move(source));
    return nullptr;
  }

  // A file stored from memory: its rewritten content, with the file's time
  // and mode.
  Error AddRewritten(const std::string& name, const std::string& path, const struct stat& st,
                     const ContentRewrite& rewrite) {
    // Unlike AddFile, this reads the file during the walk and holds the whole result in memory
    // until the archive is written, so it suits small files.
    auto content = ReadNoFollow(path);
    if (!content.ok()) {
      return message::WithMetadata(message::WithCause(message::New("engine.run.READ_RUN_FILE"), content.error()),
                                   {{"filePath", path}});
    }
    auto rewritten = rewrite(*content);
    if (!rewritten.ok()) return Unknown(rewritten.error());
    // libzip frees the copy with the source.
    void* data = std::malloc(rewritten->empty() ? 1 : rewritten->size());
    if (!data) return Unknown(errors::New("out of memory"));
    std::memcpy(data, rewritten->data(), rewritten->size());
    zip_source_t* zs = zip_source_buffer(za, data, rewritten->size(), 1);
    if (!zs) {
      // No source exists yet that could own the copy, so it is freed by hand. Once the source
      // exists, freeing the source frees the copy too, which covers a failure in AddEntry.
      std::free(data);
      return Unknown(errors::Wrap("failed to create file in zip", errors::New(ZipErrorText(za))));
    }
    if (Error err = AddEntry(name, zs, st)) return err;
    return nullptr;
  }

  // Depth first, names in byte order, a directory before its content.
  Error Walk(const std::string& dir, const std::string& rel) {
    // `dir` is the folder on disk and `rel` the same place relative to the run, empty at its root.
    // The folder is listed completely and closed before any recursion, so a deep tree holds no
    // open descriptor per level.
    if (auto err = ctx.Err()) return err;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Unknown(util::NewSysError("open", dir, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // starts at zero. It is saved before closedir, which could overwrite it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int read_errno = errno;
    ::closedir(d);
    if (read_errno != 0) return Unknown(util::NewSysError("readdirent", dir, read_errno));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto err = ctx.Err()) return err;
      std::string path = dir + "/" + n;
      std::string child_rel = rel.empty() ? n : rel + "/" + n;
      // The comparison uses the path relative to the run, so just the entry "render" directly in
      // the run is left out; "logs/render" is exported.
      if (child_rel == "render") continue;  // render outputs stay behind
      struct stat st {};
      // lstat describes a link itself, not its target. A link is thus neither a folder nor a
      // regular file below, and ends in the warning instead of pulling in content from outside the
      // run.
      if (::lstat(path.c_str(), &st) != 0) return Unknown(util::NewSysError("lstat", path, errno));
      std::string name = root + "/" + child_rel;
      if (S_ISDIR(st.st_mode)) {
        if (auto err = AddDir(name + "/", st)) return err;
        if (auto err = Walk(path, child_rel)) return err;
      } else if (S_ISREG(st.st_mode)) {
        // The keys of `rewrites` are paths relative to the run, such as "sub/file.json", without
        // the root folder that the entry name carries.
        auto rewrite = rewrites.find(child_rel);
        if (rewrite != rewrites.end()) {
          if (auto err = AddRewritten(name, path, st, rewrite->second)) return err;
        } else if (auto err = AddFile(name, path, st)) {
          return err;
        }
      } else {
        logx::DefaultLogger()->WithField("path", path).Warn("Skipping a file that is not a regular file in the exported run");
      }
    }
    return nullptr;
  }
};

// libzip asks this while zip_close writes; a nonzero answer stops the write and makes zip_close
// fail.
int CancelCallback(zip_t*, void* ud) {
  auto* ctx = static_cast<const Context*>(ud);
  return ctx->Err() ? 1 : 0;
}

// ---- import ----

// The run ID rules of the archive root and the layout rules.
Error ValidateZipArchive(zip_t* za, const std::string& zip_path) {
  // A set, because the same root appears in nearly each entry name: "run1/", "run1/a" and
  // "run1/b/c" leave the single element "run1".
  std::set<std::string> top;
  bool metadata = false, manifest = false;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    std::string name = raw ? raw : "";
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    if (name.empty() || name == ".") continue;
    const bool is_dir = name.back() == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      // Splits at each slash: "run1/logs/" becomes "run1", "logs" and an empty last part, which is
      // dropped below so that the number of parts equals the depth.
      size_t slash = name.find('/', start);
      parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (is_dir) parts.pop_back();  // the empty part after the trailing "/"
    if (parts.empty() || parts[0].empty()) continue;
    top.insert(parts[0]);
    if (parts.size() == 1) {
      if (is_dir) continue;
      return ZipInvalid(zip_path, errors::New("imported zip contains top-level file " + util::QuoteText(name) +
                                              "; expected a single directory"));
    }
    // Just files directly inside the root folder count. "run1/logs/manifest.json" has three parts
    // and does not satisfy the requirement, nor does a folder named "manifest.json".
    if (parts.size() == 2 && !is_dir) {
      if (parts[1] == "manifest.json") manifest = true;
      if (parts[1] == "metadata.json") metadata = true;
    }
  }
  // Zero is refused here as well, which happens when no entry has a usable name.
  if (top.size() != 1) {
    return ZipInvalid(zip_path, errors::New("imported zip must contain exactly one top-level directory, found " +
                                            std::to_string(top.size())));
  }
  std::vector<std::string> missing;
  if (!metadata) missing.push_back("metadata.json");
  if (!manifest) missing.push_back("manifest.json");
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    return ZipInvalid(zip_path, errors::New("imported zip is missing required file(s): " + list));
  }
  return nullptr;
}

Result<ZipPtr> OpenForReading(const std::string& zip_path) {
  int code = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_RDONLY, &code);
  if (!za) return errors::New(ZipErrorCodeText(code));
  return ZipPtr(za);
}

}  // namespace

// The Unix mode sits in the upper 16 bits of the zip attributes. The mask drops group and other
// write permission and the set-id and sticky bits: a regular file of mode 0666 is stored as
// 0100644, giving 0x81A40000. unzipFn does not read this value and creates files with its own
// fixed modes.
uint32_t ZipEntryAttributes(mode_t type, mode_t mode) {
  return static_cast<uint32_t>(type | (mode & 0755)) << 16;
}

namespace {

Error CreateZipFile(const std::string& zip_path, Error cause) {
  return message::WithMetadata(message::WithCause(message::New("engine.run.CREATE_ZIP_FILE"), std::move(cause)),
                               {{"dstPath", zip_path}});
}

}  // namespace

// The archive is a file of the user's, at a path they name: it is found as
// util::UserFile finds one (a link to it is followed and stays, and the
// file it names is replaced in its own folder; no link another user
// controls is followed), an existing archive keeps its owner, group and
// mode, a new archive is 0600 and the folders made for it 0700, and what
// root makes in another user's folder is that user's. libzip
// writes into a temporary folder of this call beside the archive, under the
// shared temporary names, reached through its descriptor; the archive is
// renamed into place only once it is whole. What a killed export left there
// goes with the next export of the same archive.
Error zipDirectory(const Context& ctx, const std::string& src, const std::string& zip_path,
                   const std::map<std::string, ContentRewrite>& rewrites) {
  if (auto err = ctx.Err()) return err;
  const std::string dst_dir = util::DirPath(zip_path);
  // A run holds the workload's environment and command lines: the folders
  // made on the way are the owner's alone (an existing one keeps its mode).
  auto file = util::UserFile::Open(zip_path, kExportDirMode);
  if (!file.ok()) {
    return message::WithMetadata(message::WithCause(message::New("engine.run.CREATE_ZIP_DIRECTORY"), file.error()),
                                 {{"dstDir", dst_dir}});
  }
  const int dir = file->DirFd();
  const std::string& name = file->Name();
  struct stat old {};
  bool exists = false;
  // The file is examined in the already opened folder, not by its full path again, so this check
  // and the final rename speak of the same folder.
  if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    exists = true;
    if (!S_ISREG(old.st_mode)) {
      return CreateZipFile(zip_path, errors::New(file->ResolvedPath() + " is not a regular file"));
    }
    // Renaming over a file needs write permission on the folder, not on the file, so the system
    // itself would let a read-only archive be replaced. This line makes its mode count.
    if ((old.st_mode & S_IWUSR) == 0) {
      return CreateZipFile(zip_path, errors::New(file->ResolvedPath() + " is read-only: its owner does not allow it to be changed"));
    }
  } else if (errno != ENOENT) {
    return CreateZipFile(zip_path, util::NewSysError("lstat", file->ResolvedPath(), errno));
  }
  (void)util::SweepDeadTempDirsAt(dir, name);
  std::string temp_name;
  if (int e = util::MakeTempDirAt(dir, name, 0700, &temp_name)) {
    return CreateZipFile(zip_path, util::NewSysError("mkdir", file->ResolvedPath() + ".tmp", e));
  }
  // Removes the temporary folder on each way out, success included, when the archive has already
  // been moved away. It is declared after `file`, so it runs while the folder descriptor is still
  // open.
  struct RemoveTemp {
    int dir;
    std::string name;
    ~RemoveTemp() { (void)util::RemoveTempDirAt(dir, name); }
  } remove_temp{dir, temp_name};
  util::UniqueFd temp(util::RetryOnEINTR(
      [&] { return ::openat(dir, temp_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!temp) return CreateZipFile(zip_path, util::NewSysError("open", temp_name, errno));
  // libzip wants a path, not a descriptor. Going through /proc/self/fd ties the path to the folder
  // opened above, even if its name is changed meanwhile; `temp` must stay open for as long as this
  // path is used.
  const std::string temp_zip = "/proc/self/fd/" + std::to_string(temp.get()) + "/" + name;

  int code = 0;
  zip_t* za = zip_open(temp_zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) return CreateZipFile(zip_path, errors::New(ZipErrorCodeText(code)));
  // The sources belong to `ex`; the archive (which frees them) goes first.
  Exporter ex{ctx, za, src, util::BasePath(src), rewrites, {}, nullptr};
  ZipPtr owner(za);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Unknown(util::NewSysError("lstat", src, errno));
  // The root folder is the first entry, so an exported archive starts with "run1/" for a run
  // folder run1, the form from which getRunIDFromZipFn reads the ID.
  if (auto err = ex.AddDir(ex.root + "/", st)) return err;
  if (auto err = ex.Walk(src, "")) return err;
  zip_register_cancel_callback_with_state(za, CancelCallback, nullptr, const_cast<Context*>(&ctx));
  // This is where the queued files are opened, read, compressed and written. On failure the handle
  // stays valid and `owner` discards it; on success it is gone, hence the release below.
  if (zip_close(za) != 0) {
    std::string text = ZipErrorText(za);
    int ze = zip_error_code_zip(zip_get_error(za));
    // The order picks the most telling error: a cancellation first, then the failure a source
    // recorded with its path, and only then libzip's own general text.
    if (auto err = ctx.Err()) return err;
    if (ex.failure) return ex.failure;
    if (ze == ZIP_ER_TMPOPEN) return CreateZipFile(zip_path, errors::New(text));
    return Unknown(errors::Wrap("failed to close zip archive", errors::New(text)));
  }
  owner.release();
  // A cancellation that arrives just after the write still prevents the old archive from being
  // replaced.
  if (auto err = ctx.Err()) return err;

  // The owner's archive stays the owner's, with its mode.
  std::optional<util::FileOwner> give = exists ? std::optional<util::FileOwner>(util::FileOwner{old.st_uid, old.st_gid})
                                                : util::OwnerForNewIn(dir);
  struct stat made {};
  if (::fstatat(temp.get(), name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
    return CreateZipFile(zip_path, util::NewSysError("stat", temp_zip, errno));
  }
  // The ownership is changed only if it differs, because an ordinary user may not be allowed to do
  // so even when nothing would change. It comes before the mode, since a change of owner can clear
  // the set-id bits.
  if (give && (made.st_uid != give->uid || made.st_gid != give->gid) &&
      ::fchownat(temp.get(), name.c_str(), give->uid, give->gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return CreateZipFile(zip_path, errors::New("cannot keep the owner and group of " + file->ResolvedPath() + ": " +
                                               util::ErrnoText(errno)));
  }
  // A new archive is the owner's alone, whatever the umask of the process
  // writing it; an existing one keeps the mode its owner gave it.
  if (::fchmodat(temp.get(), name.c_str(), exists ? old.st_mode & 07777 : kExportFileMode, 0) != 0) {
    return CreateZipFile(zip_path, util::NewSysError("chmod", file->ResolvedPath(), errno));
  }
  // The temporary folder lies inside the target folder, so the rename is a single step: a reader
  // sees either the old archive or the complete new one. Owner and mode are already final at this
  // point.
  if (::renameat(temp.get(), name.c_str(), dir, name.c_str()) != 0) {
    return CreateZipFile(zip_path, util::NewSysError("rename", file->ResolvedPath(), errno));
  }
  return nullptr;
}

// Opening is tried first, and only on failure does stat tell a missing file from one that is no
// readable zip, so the two get different messages. The layout is checked before the ID is read
// from the first entry.
Result<std::string> getRunIDFromZipFn(const std::string& zip_path) {
  auto za = OpenForReading(zip_path);
  if (!za.ok()) {
    struct stat st {};
    if (::stat(zip_path.c_str(), &st) != 0) {
      return message::WithMetadata(
          message::WithCause(message::New("engine.run.ZIP_FILE_NOT_EXIST"), util::NewSysError("stat", zip_path, errno)),
          {{"zipPath", zip_path}});
    }
    return message::WithMetadata(message::WithCause(message::New("engine.run.OPEN_ZIP_FILE"), za.error()),
                                 {{"zipPath", zip_path}});
  }
  zip_t* z = za->get();
  if (zip_get_num_entries(z, 0) <= 0) return ZipInvalid(zip_path, errors::New("imported zip is empty"));
  if (auto err = ValidateZipArchive(z, zip_path)) return err;
  const char* first = zip_get_name(z, 0, 0);
  std::string name = first ? first : "";
  while (!name.empty() && name.back() == '/') name.pop_back();
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Adds the sizes the archive declares without unpacking anything. unzipFn holds each entry to that
// same declared size, so the sum also limits the file data written from the same archive.
Result<uint64_t> estimatedUnzipSizeFn(const std::string& zip_path) {
  auto za = OpenForReading(zip_path);
  if (!za.ok()) return za.error();
  uint64_t total = 0;
  zip_int64_t n = zip_get_num_entries(za->get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za->get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return errors::New(ZipErrorText(za->get()));
    }
    std::string name = st.name ? st.name : "";
    if (!name.empty() && name.back() == '/') continue;
    // An entry without a declared size adds nothing; unzipFn takes its size as 0 and refuses its
    // first byte.
    if ((st.valid & ZIP_STAT_SIZE) == 0) continue;
    // Compares against the room that is left, because the sum itself would wrap: with 10 left
    // below the maximum, a size of 11 is refused before it is added.
    if (st.size > std::numeric_limits<uint64_t>::max() - total) return errors::New("zip contents too large to sum");
    total += st.size;
  }
  return total;
}

namespace {

// Little-endian fields of the zip format.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Built byte by byte, so the result does not depend on the machine's byte order: 50 4b 05 06 gives
// 0x4b50 and 0x0605, together 0x06054b50.
uint32_t Le32(const unsigned char* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }
uint64_t Le64(const unsigned char* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// `len` bytes at `off` of the file, all of them or an error.
Result<std::vector<unsigned char>> ReadAt(int fd, uint64_t off, uint64_t len, const std::string& path) {
  // The buffer is allocated at full length before the first read, so callers must check `len`
  // against the file size first.
  std::vector<unsigned char> out(len);
  uint64_t done = 0;
  while (done < len) {
    const ssize_t n = util::RetryOnEINTR(
        [&] { return ::pread(fd, out.data() + done, len - done, static_cast<off_t>(off + done)); });
    if (n < 0) return util::NewSysError("read", path, errno);
    // Reachable although callers check the range, for example when the file is shortened while it
    // is being read.
    if (n == 0) return errors::New("the archive ends inside its own directory");
    done += static_cast<uint64_t>(n);
  }
  return out;
}

// A half-open byte range of the file: `end` is the first byte that no longer belongs to it, so two
// spans may touch.
struct EntrySpan {
  uint64_t begin = 0;  // its local header
  uint64_t end = 0;    // just past its compressed data
  std::string name;
};

Error Malformed(const std::string& what) { return errors::New("the archive's directory is malformed: " + what); }

}  // namespace

// Reads the zip directory directly to learn which bytes each entry occupies, and refuses an
// archive where two ranges overlap. Sizes and offsets come from the file itself, so each is
// compared with the space left before it is used, in the form `a > size || b > size - a`, which
// cannot wrap as a + b could.
Error checkArchiveEntriesApart(const std::string& zip_path) {
  util::UniqueFd fd(util::RetryOnEINTR([&] { return ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return util::NewSysError("open", zip_path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::NewSysError("fstat", zip_path, errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  // The end record: 22 bytes and a comment of at most 64 KiB, last in the
  // file, with the zip64 locator (20 bytes) right before it.
  constexpr uint64_t kEnd = 22, kLocator = 20, kMaxComment = 0xFFFF;
  if (size < kEnd) return Malformed("no end record");
  // The 20 extra bytes keep the zip64 locator inside the buffer even when the comment has its full
  // length. At most 65577 bytes are read.
  const uint64_t tail_len = std::min(size, kEnd + kMaxComment + kLocator);
  auto tail = ReadAt(fd.get(), size - tail_len, tail_len, zip_path);
  if (!tail.ok()) return tail.error();
  int64_t at = -1;
  // Searches backwards, and the signature alone is not enough, since a comment may contain the
  // same bytes: the comment length must lead exactly to the end of the file. With a 1000-byte file
  // and a 5-byte comment, the record is at 973, as 973 + 22 + 5 = 1000.
  for (int64_t i = static_cast<int64_t>(tail_len - kEnd); i >= 0; --i) {
    const unsigned char* p = tail->data() + i;
    if (Le32(p) == 0x06054b50 && static_cast<uint64_t>(i) + kEnd + Le16(p + 20) == tail_len) {
      at = i;
      break;
    }
  }
  if (at < 0) return Malformed("no end record");
  const unsigned char* end = tail->data() + at;
  uint64_t count = Le16(end + 10), dir_size = Le32(end + 12), dir_off = Le32(end + 16);
  // A field with all bits set says that the real value is in the zip64 record. All three are then
  // taken from there, which holds each of them in 64 bits.
  if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_off == 0xFFFFFFFF) {
    if (at < static_cast<int64_t>(kLocator) || Le32(end - kLocator) != 0x07064b50) return Malformed("no zip64 locator");
    const uint64_t rec_off = Le64(end - kLocator + 8);
    if (rec_off > size || size - rec_off < 56) return Malformed("zip64 end record out of the file");
    auto rec = ReadAt(fd.get(), rec_off, 56, zip_path);
    if (!rec.ok()) return rec.error();
    if (Le32(rec->data()) != 0x06064b50) return Malformed("no zip64 end record");
    count = Le64(rec->data() + 32);
    dir_size = Le64(rec->data() + 40);
    dir_off = Le64(rec->data() + 48);
  }
  if (dir_off > size || dir_size > size - dir_off) return Malformed("the directory lies outside the file");
  // Every directory record takes at least 46 bytes.
  if (count > dir_size / 46) return Malformed("more entries than the directory holds");
  auto dir = ReadAt(fd.get(), dir_off, dir_size, zip_path);
  if (!dir.ok()) return dir.error();

  std::vector<EntrySpan> spans;
  spans.reserve(count);
  uint64_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // `pos` never passes dir_size, because the whole record, with its variable parts, is checked
    // before `pos` moves on; the subtraction therefore cannot wrap.
    if (dir_size - pos < 46 || Le32(dir->data() + pos) != 0x02014b50) return Malformed("a record is cut short");
    const unsigned char* r = dir->data() + pos;
    uint64_t comp = Le32(r + 20), plain = Le32(r + 24), local = Le32(r + 42);
    const uint64_t name_len = Le16(r + 28), extra_len = Le16(r + 30), comment_len = Le16(r + 32);
    if (dir_size - pos - 46 < name_len + extra_len + comment_len) return Malformed("a record is cut short");
    std::string name(reinterpret_cast<const char*>(r + 46), name_len);
    // The zip64 extra field holds, in this order, those of the three values
    // that the record itself leaves at all ones.
    for (uint64_t x = 0; x + 4 <= extra_len;) {
      const unsigned char* f = r + 46 + name_len + x;
      const uint64_t id = Le16(f), len = Le16(f + 2);
      // A field that claims more bytes than remain ends the scan. Values not yet replaced keep
      // what the record says and still go through the range checks below.
      if (x + 4 + len > extra_len) break;
      if (id == 0x0001) {
        uint64_t k = 0;
        // `plain` is not needed for the span, but it has to be read to keep the position right. If
        // plain and local are all ones and comp is 100, plain is at byte 0 of the field and local
        // at byte 8.
        for (uint64_t* v : {&plain, &comp, &local}) {
          if (*v != 0xFFFFFFFF) continue;
          if (k + 8 > len) return Malformed("a zip64 field is cut short");
          *v = Le64(f + 4 + k);
          k += 8;
        }
      }
      x += 4 + len;
    }
    if (local > size || size - local < 30) return Malformed("entry " + util::QuoteText(name) + " lies outside the file");
    auto header = ReadAt(fd.get(), local, 30, zip_path);
    if (!header.ok()) return header.error();
    if (Le32(header->data()) != 0x04034b50) return Malformed("entry " + util::QuoteText(name) + " has no header");
    // The local header has name and extra lengths of its own, which may differ from those in the
    // directory, so the start of the data is computed from it. With local 0, a 5-byte name and no
    // extra field, data starts at 35; 100 compressed bytes give the span 0 to 135.
    const uint64_t data = local + 30 + Le16(header->data() + 26) + Le16(header->data() + 28);
    if (data > size || comp > size - data) {
      return Malformed("entry " + util::QuoteText(name) + " reaches past the end of the file");
    }
    spans.push_back({local, data + comp, std::move(name)});
    pos += 46 + name_len + extra_len + comment_len;
  }
  // The directory itself is a span no entry may reach into.
  spans.push_back({dir_off, dir_off + dir_size, ""});
  std::sort(spans.begin(), spans.end(), [](const EntrySpan& a, const EntrySpan& b) { return a.begin < b.begin; });
  // After sorting by start, comparing neighbours is enough: if no span reaches into the next, none
  // reaches further. After 0 to 135, a span starting at 135 passes and one starting at 100 is
  // refused. Two records naming the same local header start together and are refused too. Gaps are
  // allowed.
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) {
      return message::WithMetadata(message::New("engine.run.ZIP_ENTRIES_OVERLAP"),
                                   {{"zipPath", zip_path},
                                    {"entry", spans[i - 1].name.empty() ? "(the directory)" : spans[i - 1].name},
                                    {"otherEntry", spans[i].name.empty() ? "(the directory)" : spans[i].name}});
    }
  }
  return nullptr;
}

// Turns an entry name into the absolute path to write, or refuses it. The final test looks at the
// joined path, not at the raw name, so it judges where the entry would really land.
Result<std::string> sanitizeArchiveEntry(const std::string& name, const std::string& dst) {
  bool ok = false;
  std::string abs_dst = util::AbsPath(dst, &ok);
  if (!ok) {
    return errors::Wrap("failed to get absolute path of destination directory",
                        errors::New("cannot determine the working directory"));
  }
  if (!name.empty() && name[0] == '/') return errors::New("illegal archive entry: `" + name + "`, must be a relative path");
  std::string target = util::JoinPath({abs_dst, name});
  struct stat st {};
  // An existing target of whatever type is refused, so a repeated name ends the import instead of
  // overwriting. A folder entry must therefore come before its content, the order in which Walk
  // writes them.
  if (::lstat(target.c_str(), &st) == 0) return errors::New("illegal archive entry: `" + target + "`, file already exists");
  if (!util::IsChildPath(abs_dst, target)) {
    return errors::New("illegal archive entry: `" + name + "`, must be a child of `" + dst + "`");
  }
  return target;
}

// Unpacks entry by entry and stops at the first error. What was written until then, including a
// partly written file, stays in `dst`, so the caller has to deal with the remains.
Error unzipFn(const std::string& zip_path, const std::string& dst) {
  // Entries that share compressed bytes would each unpack to their full
  // size from data counted once in the archive.
  if (auto err = checkArchiveEntriesApart(zip_path)) return err;
  auto za = OpenForReading(zip_path);
  if (!za.ok()) return errors::Wrap("failed to open zip file '" + zip_path + "'", za.error());
  if (auto err = util::MkdirAll(dst, kDirMode)) return errors::Wrap("failed to create import dstDir '" + dst + "'", err);
  zip_t* z = za->get();
  zip_int64_t n = zip_get_num_entries(z, 0);
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t zst;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &zst) != 0) return errors::New(ZipErrorText(z));
    std::string name = zst.name ? zst.name : "";
    auto target = sanitizeArchiveEntry(name, dst);
    if (!target.ok()) return target.error();
    if (!name.empty() && name.back() == '/') {
      if (auto err = util::MkdirAll(*target, kDirMode)) return err;
      continue;
    }
    // An archive need not list its folders, so the parents are made from the file's path; for
    // folders that exist already this is the normal case.
    if (auto err = util::MkdirAll(util::DirPath(*target), kDirMode)) return err;
    // O_EXCL makes the creation fail if something has appeared at the path since the check in
    // sanitizeArchiveEntry, rather than writing into it.
    int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) return util::NewSysError("open", *target, errno);
    zip_file_t* zf = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!zf) {
      ::close(fd);
      return errors::New(ZipErrorText(z));
    }
    const uint64_t declared = (zst.valid & ZIP_STAT_SIZE) ? zst.size : 0;
    uint64_t written = 0;
    Error err;
    while (!err) {
      zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) {
        err = errors::New(zip_file_strerror(zf));
        break;
      }
      if (got == 0) break;
      // Checked before the block is written, so the file never exceeds its declared size.
      // `written` stays at or below `declared`, which keeps the subtraction from wrapping: with
      // 100 declared and 90 written, a block of 11 bytes is refused.
      if (static_cast<uint64_t>(got) > declared - written) {
        err = errors::New("archive entry " + util::QuoteText(name) + " holds more than its declared " +
                          std::to_string(declared) + " bytes");
        break;
      }
      const char* p = buf.data();
      size_t left = static_cast<size_t>(got);
      // write may take fewer bytes than offered; the loop offers the rest again. An error leaves
      // this loop and, through `err`, ends the outer one as well.
      while (left > 0) {
        const ssize_t w = util::RetryOnEINTR([&] { return ::write(fd, p, left); });
        if (w < 0) {
          err = util::NewSysError("write", *target, errno);
          break;
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
      written += static_cast<uint64_t>(got);
    }
    zip_fclose(zf);
    // Some file systems report a failed write only on close, so its result counts, but it does not
    // replace an earlier error.
    if (::close(fd) != 0 && !err) err = util::NewSysError("close", *target, errno);
    if (err) return err;
  }
  return nullptr;
}

}  // namespace lumetra::run
