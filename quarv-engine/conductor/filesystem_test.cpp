#include "quarv-engine/conductor/filesystem.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::conductor {
namespace {

using Clock = std::chrono::steady_clock;

// A source of `total` bytes handed out `chunk` bytes at a time, optionally
// pausing before each read and failing once `fail_after` bytes have gone.
class SyntheticStream final : public cdf::ReadStream {
 public:
  SyntheticStream(int64_t total, size_t chunk, std::chrono::milliseconds pause, int64_t fail_after)
      : total_(total), chunk_(chunk), pause_(pause), fail_after_(fail_after) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    if (fail_after_ >= 0 && done_ >= fail_after_) return errors::New("device went away");
    size_t k = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(n), static_cast<int64_t>(chunk_), total_ - done_}));
    std::fill(buf, buf + k, 'z');
    done_ += static_cast<int64_t>(k);
    return k;
  }
  Result<cdf::FileStat> Stat() override {
    cdf::FileStat st;
    st.Size = total_;
    st.IsRegular = true;
    return st;
  }
  Error Close() override { return nullptr; }

 private:
  int64_t total_;
  size_t chunk_;
  std::chrono::milliseconds pause_;
  int64_t fail_after_;
  int64_t done_ = 0;
};

// The host's file system whose Open of "synthetic" gives a SyntheticStream.
class SourceFS final : public cdf::FileSystem {
 public:
  std::function<std::unique_ptr<cdf::ReadStream>()> make;
  Result<cdf::FileStat> Stat(const std::string& p) const override { return host->Stat(p); }
  Result<cdf::FileStat> Lstat(const std::string& p) const override { return host->Lstat(p); }
  Result<std::vector<cdf::DirEntry>> ReadDir(const std::string& p) const override { return host->ReadDir(p); }
  Result<std::string> RealPath(const std::string& p) const override { return host->RealPath(p); }
  Result<std::string> ReadFile(const std::string& p, int64_t l) const override { return host->ReadFile(p, l); }
  Result<std::unique_ptr<cdf::ReadStream>> Open(const std::string& p) const override {
    if (p == "synthetic") return make();
    return host->Open(p);
  }
  Result<std::unique_ptr<cdf::WriteStream>> OpenFile(const std::string& p, int f, mode_t m) const override {
    return host->OpenFile(p, f, m);
  }
  Error MkdirAll(const std::string& p, mode_t m) const override { return host->MkdirAll(p, m); }
  Error WriteFile(const std::string& p, const std::string& d, mode_t m) const override { return host->WriteFile(p, d, m); }
  Error Remove(const std::string& p) const override { return host->Remove(p); }
  std::shared_ptr<const cdf::FileSystem> host = cdf::HostFileSystem();
};

std::string CodeOf(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "plain: " + errors::TextOf(err);
}

TEST(CopyFileTest, CopiesWithModeAndProgress) {
  testsupport::TempDir dir;
  auto host = cdf::HostFileSystem();
  std::string src = dir.Write("src", std::string(300000, 'q'));
  std::vector<std::pair<int64_t, int64_t>> seen;
  ReportProgressRequest req{[&](int64_t t, int64_t total, Clock::time_point) { seen.emplace_back(t, total); },
                            std::chrono::hours(1)};
  ASSERT_FALSE(CopyFile(src, *host, dir / "dst", *host, {req}));
  EXPECT_EQ(testsupport::ReadFile(dir / "dst"), std::string(300000, 'q'));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0744 & ~mask);
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.front().first, 300000);  // the first read reports at once
  EXPECT_EQ(seen.back(), std::make_pair(int64_t{300000}, int64_t{300000}));

  std::string empty = dir.Write("empty", "");
  std::vector<std::pair<int64_t, int64_t>> zero;
  ReportProgressRequest zreq{[&](int64_t t, int64_t total, Clock::time_point) { zero.emplace_back(t, total); },
                             std::chrono::hours(1)};
  ASSERT_FALSE(CopyFile(empty, *host, dir / "empty-copy", *host, {zreq}));
  ASSERT_FALSE(zero.empty());
  for (const auto& z : zero) EXPECT_EQ(z, std::make_pair(int64_t{0}, int64_t{0}));
}

TEST(CopyFileTest, FailuresLeaveNoPartialDestination) {
  testsupport::TempDir dir;
  auto host = cdf::HostFileSystem();
  std::string src = dir.Write("src", "new");
  std::string existing = dir.Write("existing", "old");
  auto err = CopyFile(src, *host, existing, *host, {});
  EXPECT_EQ(errors::TextOf(err), "destination file " + existing + " already exists. Will not move file");
  EXPECT_EQ(testsupport::ReadFile(existing), "old");

  auto missing = CopyFile(dir / "nope", *host, dir / "d1", *host, {});
  EXPECT_EQ(CodeOf(missing), "engine.conductor.file_transfer.OPEN_SRC_FILE");
  auto m = message::IsMessage(missing);
  EXPECT_EQ(m->GetMetadata().at("srcFilePath"), dir / "nope");
  EXPECT_EQ(m->GetMetadata().at("dstFilePath"), dir / "d1");
  EXPECT_FALSE(std::filesystem::exists(dir / "d1"));

  auto no_parent = CopyFile(src, *host, dir / "no/such/d", *host, {});
  EXPECT_EQ(CodeOf(no_parent), "engine.conductor.file_transfer.CREATE_DEST_FILE");
  EXPECT_EQ(message::IsMessage(no_parent)->GetMetadata().at("parentDir"), dir / "no/such");

  SourceFS failing;
  failing.make = [] { return std::unique_ptr<cdf::ReadStream>(std::make_unique<SyntheticStream>(4 << 20, 64 << 10, std::chrono::milliseconds(0), 1 << 20)); };
  auto broken = CopyFile("synthetic", failing, dir / "d2", *host, {});
  EXPECT_EQ(CodeOf(broken), "engine.conductor.file_transfer.COPY_CONTENTS");
  EXPECT_FALSE(std::filesystem::exists(dir / "d2"));
  // A retry is not refused as "already exists".
  failing.make = [] { return std::unique_ptr<cdf::ReadStream>(std::make_unique<SyntheticStream>(4 << 20, 64 << 10, std::chrono::milliseconds(0), -1)); };
  EXPECT_FALSE(CopyFile("synthetic", failing, dir / "d2", *host, {}));
  EXPECT_EQ(std::filesystem::file_size(dir / "d2"), 4u << 20);
}

TEST(CopyFileTest, EachRequestKeepsItsOwnTiming) {
  testsupport::TempDir dir;
  SourceFS slow;
  static constexpr int64_t kTotal = 20 * 1024;
  slow.make = [] { return std::unique_ptr<cdf::ReadStream>(std::make_unique<SyntheticStream>(kTotal, 1024, std::chrono::milliseconds(40), -1)); };
  struct Report {
    int64_t t;
    Clock::time_point at;
  };
  std::vector<Report> fast, rare;
  ReportProgressRequest f{[&](int64_t t, int64_t, Clock::time_point at) { fast.push_back({t, at}); },
                          std::chrono::milliseconds(250)};
  ReportProgressRequest r{[&](int64_t t, int64_t, Clock::time_point at) { rare.push_back({t, at}); },
                          std::chrono::seconds(5)};
  ASSERT_FALSE(CopyFile("synthetic", slow, dir / "dst", *cdf::HostFileSystem(), {f, r}));

  ASSERT_GE(rare.size(), 2u);
  EXPECT_EQ(rare.front().t, 1024);
  for (size_t i = 1; i < rare.size(); ++i) EXPECT_EQ(rare[i].t, kTotal);

  ASSERT_GE(fast.size(), 3u);  // first read, at least one in between (>= 800 ms of reads), completion
  EXPECT_EQ(fast.front().t, 1024);
  EXPECT_EQ(fast.back().t, kTotal);
  bool some_between = false;
  for (size_t i = 1; i < fast.size(); ++i) {
    if (fast[i].t < kTotal) {
      some_between = true;
      EXPECT_GT(fast[i].at - fast[i - 1].at, std::chrono::milliseconds(250));
    }
  }
  EXPECT_TRUE(some_between);
}

TEST(GenericTargetFilesystemTest, Operations) {
  testsupport::TempDir dir;
  auto host = cdf::HostFileSystem();
  genericTargetFilesystem fs(host, host);
  ASSERT_FALSE(fs.CreateDirTree(dir / "a/b/c", 0755));
  EXPECT_FALSE(fs.CreateDirTree(dir / "a/b/c", 0755));
  ASSERT_FALSE(fs.CreateEmptyFile(dir / "a/b/c/done", 0644));
  auto info = fs.FileStat(dir / "a/b");
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->IsDir());
  EXPECT_EQ(info->Name(), "b");
  auto file = fs.FileStat(dir / "a/b/c/done");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->IsDir());
  EXPECT_EQ(file->Size(), 0);
  std::string src = dir.Write("bundle", "tool");
  ASSERT_FALSE(fs.CopyFromHost(src, dir / "a/b/c/tool", {}));
  EXPECT_EQ(FileHandler{host}.ReadHostFile(dir / "a/b/c/tool").value(), "tool");
  EXPECT_FALSE(FileHandler{host}.ReadHostFile(dir / "nope").ok());
  ASSERT_FALSE(fs.RemoveDirTree(dir / "a"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_TRUE(fs.RemoveDirTree(dir / "a"));

  targetFileInfo d("x", 1, kModeDir | 0755, {});
  EXPECT_TRUE(d.IsDir());
  EXPECT_EQ(d.Sys(), nullptr);
  EXPECT_FALSE(targetFileInfo("x", 1, 0755, {}).IsDir());
}

}  // namespace
}  // namespace lumetra::conductor
