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
#include <set>
#include <vector>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/paths.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::run {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;


Error Unknown(Error cause) { return message::WithCause(message::New("common.UNKNOWN_ERROR"), std::move(cause)); }

Error ZipInvalid(const std::string& zip_path, Error cause) {
  return message::WithMetadata(message::WithCause(message::New("engine.run.ZIP_FILE_INVALID"), std::move(cause)),
                               {{"zipPath", zip_path}});
}

std::string ZipErrorText(zip_t* za) { return zip_strerror(za); }

std::string ZipErrorCodeText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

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
  const Context* ctx = nullptr;
  int fd = -1;
  time_t mtime = 0;
  uint64_t size = 0;
  Error* failure = nullptr;  // the first failure of any source, for the caller
  zip_error_t error{};
};

zip_int64_t FileSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(userdata);
  auto fail = [&](Error err, int zip_code) -> zip_int64_t {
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
      if (auto err = s->ctx->Err()) return fail(err, ZIP_ER_CANCELLED);
      const ssize_t n = util::RetryOnEINTR([&] { return ::read(s->fd, data, len); });
      if (n < 0) {
        return fail(Unknown(errors::Wrap("failed to write file to zip", util::NewSysError("read", s->path, errno))),
                    ZIP_ER_READ);
      }
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_MTIME;
      st->mtime = s->mtime;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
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

struct Exporter {
  const Context& ctx;
  zip_t* za;
  std::string src;
  std::string root;
  const std::map<std::string, ContentRewrite>& rewrites;
  std::vector<std::unique_ptr<FileSource>> sources;
  Error failure;  // set by a source while the archive is written

  Error AddDir(const std::string& name, const struct stat& st) {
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
    auto source = std::make_unique<FileSource>();
    source->path = path;
    source->ctx = &ctx;
    source->mtime = st.st_mtime;
    source->size = static_cast<uint64_t>(st.st_size);
    source->failure = &failure;
    zip_error_init(&source->error);
    zip_source_t* zs = zip_source_function(za, FileSourceCallback, source.get());
    if (!zs) return Unknown(errors::Wrap("failed to create file in zip", errors::New(ZipErrorText(za))));
    if (Error err = AddEntry(name, zs, st)) return err;
    sources.push_back(std::move(source));
    return nullptr;
  }

  // A file stored from memory: its rewritten content, with the file's time
  // and mode.
  Error AddRewritten(const std::string& name, const std::string& path, const struct stat& st,
                     const ContentRewrite& rewrite) {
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
      std::free(data);
      return Unknown(errors::Wrap("failed to create file in zip", errors::New(ZipErrorText(za))));
    }
    if (Error err = AddEntry(name, zs, st)) return err;
    return nullptr;
  }

  // Depth first, names in byte order, a directory before its content.
  Error Walk(const std::string& dir, const std::string& rel) {
    if (auto err = ctx.Err()) return err;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Unknown(util::NewSysError("open", dir, errno));
    std::vector<std::string> names;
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
      if (child_rel == "render") continue;  // render outputs stay behind
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return Unknown(util::NewSysError("lstat", path, errno));
      std::string name = root + "/" + child_rel;
      if (S_ISDIR(st.st_mode)) {
        if (auto err = AddDir(name + "/", st)) return err;
        if (auto err = Walk(path, child_rel)) return err;
      } else if (S_ISREG(st.st_mode)) {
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

int CancelCallback(zip_t*, void* ud) {
  auto* ctx = static_cast<const Context*>(ud);
  return ctx->Err() ? 1 : 0;
}

// ---- import ----

// The run ID rules of the archive root and the layout rules.
Error ValidateZipArchive(zip_t* za, const std::string& zip_path) {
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
    if (parts.size() == 2 && !is_dir) {
      if (parts[1] == "manifest.json") manifest = true;
      if (parts[1] == "metadata.json") metadata = true;
    }
  }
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

uint32_t ZipEntryAttributes(mode_t type, mode_t mode) {
  return static_cast<uint32_t>(type | (mode & 0755)) << 16;
}

Error zipDirectory(const Context& ctx, const std::string& src, const std::string& zip_path,
                   const std::map<std::string, ContentRewrite>& rewrites) {
  if (auto err = ctx.Err()) return err;
  std::string dst_dir = util::DirPath(zip_path);
  if (auto err = util::MkdirAll(dst_dir, kDirMode)) {
    return message::WithMetadata(message::WithCause(message::New("engine.run.CREATE_ZIP_DIRECTORY"), err),
                                 {{"dstDir", dst_dir}});
  }
  // libzip writes the archive to a temporary file beside its path and renames
  // it over the path only when it closes successfully.
  int code = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    return message::WithMetadata(
        message::WithCause(message::New("engine.run.CREATE_ZIP_FILE"), errors::New(ZipErrorCodeText(code))),
        {{"dstPath", zip_path}});
  }
  // The sources belong to `ex`; the archive (which frees them) goes first.
  Exporter ex{ctx, za, src, util::BasePath(src), rewrites, {}, nullptr};
  ZipPtr owner(za);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Unknown(util::NewSysError("lstat", src, errno));
  if (auto err = ex.AddDir(ex.root + "/", st)) return err;
  if (auto err = ex.Walk(src, "")) return err;
  zip_register_cancel_callback_with_state(za, CancelCallback, nullptr, const_cast<Context*>(&ctx));
  if (zip_close(za) != 0) {
    std::string text = ZipErrorText(za);
    int ze = zip_error_code_zip(zip_get_error(za));
    if (auto err = ctx.Err()) return err;
    if (ex.failure) return ex.failure;
    if (ze == ZIP_ER_TMPOPEN) {
      return message::WithMetadata(message::WithCause(message::New("engine.run.CREATE_ZIP_FILE"), errors::New(text)),
                                   {{"dstPath", zip_path}});
    }
    return Unknown(errors::Wrap("failed to close zip archive", errors::New(text)));
  }
  owner.release();
  return nullptr;
}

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
    if ((st.valid & ZIP_STAT_SIZE) == 0) continue;
    if (st.size > std::numeric_limits<uint64_t>::max() - total) return errors::New("zip contents too large to sum");
    total += st.size;
  }
  return total;
}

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
  if (::lstat(target.c_str(), &st) == 0) return errors::New("illegal archive entry: `" + target + "`, file already exists");
  if (!util::IsChildPath(abs_dst, target)) {
    return errors::New("illegal archive entry: `" + name + "`, must be a child of `" + dst + "`");
  }
  return target;
}

Error unzipFn(const std::string& zip_path, const std::string& dst) {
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
    if (auto err = util::MkdirAll(util::DirPath(*target), kDirMode)) return err;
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
      if (static_cast<uint64_t>(got) > declared - written) {
        err = errors::New("archive entry " + util::QuoteText(name) + " holds more than its declared " +
                          std::to_string(declared) + " bytes");
        break;
      }
      const char* p = buf.data();
      size_t left = static_cast<size_t>(got);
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
    if (::close(fd) != 0 && !err) err = util::NewSysError("close", *target, errno);
    if (err) return err;
  }
  return nullptr;
}

}  // namespace lumetra::run
