#include "quarv-engine/vfsutils/vfsutils.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::vfsutils {
namespace {

// The host's file system, recording every removal.
class RecordingFS final : public cdf::FileSystem {
 public:
  Result<cdf::FileStat> Stat(const std::string& p) const override { return host->Stat(p); }
  Result<cdf::FileStat> Lstat(const std::string& p) const override { return host->Lstat(p); }
  Result<std::vector<cdf::DirEntry>> ReadDir(const std::string& p) const override { return host->ReadDir(p); }
  Result<std::string> RealPath(const std::string& p) const override { return host->RealPath(p); }
  Result<std::string> ReadFile(const std::string& p, int64_t l) const override { return host->ReadFile(p, l); }
  Result<std::unique_ptr<cdf::ReadStream>> Open(const std::string& p) const override { return host->Open(p); }
  Result<std::unique_ptr<cdf::WriteStream>> OpenFile(const std::string& p, int f, mode_t m) const override {
    return host->OpenFile(p, f, m);
  }
  Error MkdirAll(const std::string& p, mode_t m) const override { return host->MkdirAll(p, m); }
  Error WriteFile(const std::string& p, const std::string& d, mode_t m) const override { return host->WriteFile(p, d, m); }
  Error Remove(const std::string& p) const override {
    removed.push_back(p);
    return host->Remove(p);
  }
  std::shared_ptr<const cdf::FileSystem> host = cdf::HostFileSystem();
  mutable std::vector<std::string> removed;
};

TEST(RemoveAllTest, DepthFirstInNameOrderWithoutFollowingLinks) {
  testsupport::TempDir dir;
  std::string root = dir.Mkdir("root");
  dir.Write("root/b/y", "1");
  dir.Write("root/b/x", "2");
  dir.Write("root/a", "3");
  dir.Write("outside/keep", "4");
  std::filesystem::create_directory_symlink(dir / "outside", root + "/c-link");
  RecordingFS fs;
  ASSERT_FALSE(RemoveAll(fs, root));
  EXPECT_EQ(fs.removed, (std::vector<std::string>{root + "/a", root + "/b/x", root + "/b/y", root + "/b",
                                                  root + "/c-link", root}));
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(testsupport::ReadFile(dir / "outside/keep"), "4");
}

TEST(RemoveAllTest, MissingPathAndSingleFile) {
  testsupport::TempDir dir;
  RecordingFS fs;
  auto err = RemoveAll(fs, dir / "missing");
  EXPECT_TRUE(util::IsNotExist(err)) << errors::TextOf(err);
  std::string f = dir.Write("file", "x");
  EXPECT_FALSE(RemoveAll(fs, f));
  EXPECT_FALSE(std::filesystem::exists(f));
}

}  // namespace
}  // namespace lumetra::vfsutils
