#include "quarv-engine/vfsutils/vfsutils.h"

namespace lumetra::vfsutils {

Error RemoveAll(const cdf::FileSystem& fs, const std::string& path) {
  auto st = fs.Lstat(path);
  if (!st.ok()) return st.error();
  if (st->IsDir && !st->IsSymlink) {
    auto entries = fs.ReadDir(path);
    if (!entries.ok()) return entries.error();
    for (const auto& e : *entries) {
      if (auto err = RemoveAll(fs, path + "/" + e.Name)) return err;
    }
  }
  return fs.Remove(path);
}

}  // namespace lumetra::vfsutils
