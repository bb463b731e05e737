#include "quarv-engine/run/fsops.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::run::fsops {


Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return util::NewSysError("unlinkat", path, ec.value());
  return nullptr;
}

Error Lstat(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return util::NewSysError("lstat", path, errno);
  return nullptr;
}

Error Stat(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return util::NewSysError("stat", path, errno);
  return nullptr;
}

std::string Child(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Error ReadDir(const std::string& path, std::vector<DirEntry>* out) {
  out->clear();
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return util::NewSysError("open", path, errno);
  Error err;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (!de) {
      if (errno != 0) err = util::NewSysError("readdirent", path, errno);
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = name;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((path + "/" + name).c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    e.is_dir = type == DT_DIR;
    e.is_file = type == DT_REG;
    out->push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(out->begin(), out->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return err;
}

}  // namespace lumetra::run::fsops
