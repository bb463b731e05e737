// The package folder written as one zip archive. Files are streamed by
// libzip when the archive is closed; its cancel callback, asked between
// chunks of every file, stops the write once the context ends.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "quarv-engine/run/archive.h"
#include "quarv-engine/support/support.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::support {

namespace {

Error ZipError(zip_t* za) { return errors::New(zip_strerror(za)); }

int CancelWhenDone(zip_t*, void* ud) { return static_cast<const Context*>(ud)->Done() ? 1 : 0; }

// Depth first, the entries of each folder in lexical order.
Error AddTree(const Context& ctx, zip_t* za, const std::string& dir, const std::string& prefix) {
  if (auto err = ctx.Err()) return err;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return util::NewSysError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return util::NewSysError("readdirent", dir, read_errno);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (auto err = ctx.Err()) return err;
    const std::string path = dir + "/" + n;
    const std::string name = prefix + "/" + n;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return util::NewSysError("stat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      zip_int64_t idx = zip_dir_add(za, (name + "/").c_str(), ZIP_FL_ENC_UTF_8);
      if (idx < 0) return ZipError(za);
      // Folder entries carry no time: the zero DOS date (1980-01-01).
      zip_file_set_dostime(za, static_cast<zip_uint64_t>(idx), 0, (1 << 5) | 1, 0);
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       run::ZipEntryAttributes(S_IFDIR, st.st_mode));
      if (auto err = AddTree(ctx, za, path, name)) return err;
      continue;
    }
    zip_source_t* src = zip_source_file(za, path.c_str(), 0, -1);
    if (!src) return ZipError(za);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return ZipError(za);
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(za, i, st.st_mtime, 0);
    zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, run::ZipEntryAttributes(S_IFREG, st.st_mode));
  }
  return nullptr;
}

}  // namespace

Error zipDir(const Context& ctx, const std::string& dir, const std::string& zip_path) {
  if (auto err = ctx.Err()) return err;
  const std::string parent = util::DirPath(zip_path);
  if (auto err = util::MkdirAll(parent, 0755)) {
    return errors::Wrap("failed to create directory for archive " + zip_path, err);
  }
  int code = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error err = errors::New(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return errors::Wrap("failed to create file for archive " + zip_path, err);
  }
  auto fail = [&](Error err) {
    zip_discard(za);
    ::unlink(zip_path.c_str());
    return err;
  };
  if (auto err = AddTree(ctx, za, dir, util::BasePath(dir))) {
    if (ctx.Done()) return fail(ctx.Err());
    return fail(errors::Wrap("failed to create zip archive " + zip_path, err));
  }
  zip_register_cancel_callback_with_state(za, CancelWhenDone, nullptr, const_cast<Context*>(&ctx));
  if (zip_close(za) != 0) {
    Error err = ZipError(za);
    if (ctx.Done()) return fail(ctx.Err());
    return fail(errors::Wrap("failed to close zip archive " + zip_path, err));
  }
  return nullptr;
}

}  // namespace lumetra::support
