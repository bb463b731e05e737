#include "quarv-engine/cdf/modelfs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "quarv-engine/util/oserror.h"

namespace lumetra::cdf {
namespace {

class HostFS final : public ModelFileSystem {
 public:
  Result<FileStat> Stat(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return util::NewSysError("stat", path, errno);
    return FileStat{S_ISDIR(st.st_mode), false};
  }

  Result<FileStat> Lstat(const std::string& path) const override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return util::NewSysError("lstat", path, errno);
    return FileStat{S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return util::NewSysError("open", path, errno);
    std::vector<DirEntry> out;
    for (;;) {
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (!d) {
        int err = errno;
        ::closedir(dir);
        if (err != 0) return util::NewSysError("readdirent", path, err);
        break;
      }
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = false;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st {};
        std::string full = path + "/" + name;
        if (::lstat(full.c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
      } else {
        is_dir = d->d_type == DT_DIR;
      }
      out.push_back(DirEntry{std::move(name), is_dir});
    }
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
    return out;
  }
};

}  // namespace

std::shared_ptr<const ModelFileSystem> HostModelFileSystem() {
  static const std::shared_ptr<const ModelFileSystem> fs = std::make_shared<HostFS>();
  return fs;
}

}  // namespace lumetra::cdf
