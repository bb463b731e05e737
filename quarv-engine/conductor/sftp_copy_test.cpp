// Copies and file operations through the SFTP session of a loopback sshd
// (the target's files are on this machine, so the results are checked on
// disk).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "quarv-engine/conductor/sftpfilesystem.h"
#include "quarv-engine/conductor/ssh_test_support.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::conductor {
namespace {

using namespace testing;

// The host's file system whose read streams fail after `limit` bytes.
class FailingReads final : public cdf::FileSystem {
 public:
  explicit FailingReads(int64_t limit) : host_(cdf::HostFileSystem()), limit_(limit) {}
  Result<cdf::FileStat> Stat(const std::string& p) const override { return host_->Stat(p); }
  Result<cdf::FileStat> Lstat(const std::string& p) const override { return host_->Lstat(p); }
  Result<std::vector<cdf::DirEntry>> ReadDir(const std::string& p) const override { return host_->ReadDir(p); }
  Result<std::string> RealPath(const std::string& p) const override { return host_->RealPath(p); }
  Result<std::string> ReadFile(const std::string& p, int64_t l) const override { return host_->ReadFile(p, l); }
  Result<std::unique_ptr<cdf::ReadStream>> Open(const std::string& p) const override {
    auto s = host_->Open(p);
    if (!s.ok()) return s.error();
    return std::unique_ptr<cdf::ReadStream>(std::make_unique<Stream>(std::move(*s), limit_));
  }
  Result<std::unique_ptr<cdf::WriteStream>> OpenFile(const std::string& p, int f, mode_t m) const override {
    return host_->OpenFile(p, f, m);
  }
  Error MkdirAll(const std::string& p, mode_t m) const override { return host_->MkdirAll(p, m); }
  Error WriteFile(const std::string& p, const std::string& d, mode_t m) const override {
    return host_->WriteFile(p, d, m);
  }
  Error Remove(const std::string& p) const override { return host_->Remove(p); }

 private:
  struct Stream final : cdf::ReadStream {
    Stream(std::unique_ptr<cdf::ReadStream> s, int64_t limit) : s(std::move(s)), left(limit) {}
    Result<size_t> Read(char* buf, size_t n) override {
      if (left <= 0) return errors::New("disk read error");
      auto r = s->Read(buf, std::min<size_t>(n, static_cast<size_t>(left)));
      if (r.ok()) left -= static_cast<int64_t>(*r);
      return r;
    }
    Result<cdf::FileStat> Stat() override { return s->Stat(); }
    Error Close() override { return s->Close(); }
    std::unique_ptr<cdf::ReadStream> s;
    int64_t left;
  };
  std::shared_ptr<const cdf::FileSystem> host_;
  int64_t limit_;
};

class SftpCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "sshd needs root";
    sshd_.Authorize(home_.Key() + ".pub");
    auto c = Connector(home_);
    auto r = c.SSHConnect(Context::Background(),
                          target::SSHTarget({Hop("127.0.0.1", sshd_.port(), home_.Key(), target::HostKeyPolicy::Ignore)}),
                          {}, 0);
    ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
    client_ = *r;
    auto s = client_->SFTPClient();
    ASSERT_TRUE(s.ok()) << errors::TextOf(s.error());
    sftp_ = *s;
    fs_ = std::make_shared<SFTPFileSystem>(sftp_);
  }
  TestHome home_;
  Sshd sshd_;
  testsupport::TempDir dir_{"lumetra-sftp"};
  std::shared_ptr<SSHClient> client_;
  std::shared_ptr<ssh::SftpSession> sftp_;
  std::shared_ptr<SFTPFileSystem> fs_;
};

TEST_F(SftpCopy, CopiesWithMode0744AndReportsProgress) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  const std::string src = dir_.Write("src.bin", data);
  const std::string dst = dir_ / "dst.bin";
  ::umask(022);
  int64_t last = -1, total = -1;
  auto err = CopyFileSFTP(src, *cdf::HostFileSystem(), dst, *fs_, *sftp_,
                          {{[&](int64_t t, int64_t n, auto) {
                              last = t;
                              total = n;
                            },
                            std::chrono::hours(1)}});
  ASSERT_FALSE(err) << errors::TextOf(err);
  EXPECT_EQ(testsupport::BytesDiffer(testsupport::ReadFile(dst), data), "");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  EXPECT_EQ(last, static_cast<int64_t>(data.size()));
  EXPECT_EQ(total, static_cast<int64_t>(data.size()));

  // An existing destination is refused and left as it is.
  const std::string other = dir_.Write("other.bin", "other");
  err = CopyFileSFTP(other, *cdf::HostFileSystem(), dst, *fs_, *sftp_, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "destination file " + dst + " already exists. Will not move file");
  EXPECT_EQ(testsupport::BytesDiffer(testsupport::ReadFile(dst), data), "");
}

TEST_F(SftpCopy, FailuresLeaveNothingBehind) {
  const std::string dst = dir_ / "dst.bin";
  auto err = CopyFileSFTP(dir_ / "missing", *cdf::HostFileSystem(), dst, *fs_, *sftp_, {});
  EXPECT_EQ(Code(err), "engine.conductor.file_transfer.OPEN_SRC_FILE");
  EXPECT_EQ(Meta(err, "srcFilePath"), dir_ / "missing");
  EXPECT_FALSE(std::filesystem::exists(dst));

  const std::string src = dir_.Write("big.bin", std::string(3 << 20, 'b'));
  FailingReads failing(1 << 20);
  err = CopyFileSFTP(src, failing, dst, *fs_, *sftp_, {});
  EXPECT_EQ(Code(err), "engine.conductor.file_transfer.COPY_CONTENTS");
  EXPECT_NE(errors::TextOf(err).find("disk read error"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dst));

  err = CopyFileSFTP(src, *cdf::HostFileSystem(), dir_ / "no/such/dir/f", *fs_, *sftp_, {});
  EXPECT_EQ(Code(err), "engine.conductor.file_transfer.CREATE_DEST_FILE");
  EXPECT_EQ(Meta(err, "parentDir"), dir_ / "no/such/dir");
}

TEST_F(SftpCopy, TargetFilesystemOperations) {
  SFTPTargetFilesystem tfs(sftp_, cdf::HostFileSystem());
  ::umask(077);
  const std::string tree = dir_ / "a/b/c";
  ASSERT_FALSE(tfs.CreateDirTree(tree, 0755));
  ASSERT_FALSE(tfs.CreateDirTree(tree, 0755));  // existing: success
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_FALSE(tfs.CreateEmptyFile(tree + "/done", 0640));
  ASSERT_EQ(::stat((tree + "/done").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0);

  const std::string src = dir_.Write("bundle.tgz", "payload");
  ASSERT_FALSE(tfs.CopyFromHost(src, tree + "/bundle.tgz", {}));
  auto info = tfs.FileStat(tree + "/bundle.tgz");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Name(), "bundle.tgz");
  EXPECT_EQ(info->Size(), 7);
  EXPECT_EQ(info->Mode(), 0744u);
  EXPECT_FALSE(info->IsDir());
  EXPECT_TRUE(tfs.FileStat(tree)->IsDir());
  auto missing = tfs.FileStat(dir_ / "nope");
  EXPECT_TRUE(util::IsNotExist(missing.error())) << errors::TextOf(missing.error());

  // Removal does not follow a link out of the tree.
  testsupport::TempDir outside("lumetra-outside");
  outside.Write("keep", "x");
  std::filesystem::create_directory_symlink(outside.path(), dir_ / "a/link");
  ASSERT_FALSE(tfs.RemoveDirTree(dir_ / "a"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep"));
  EXPECT_TRUE(util::IsNotExist(tfs.RemoveDirTree(dir_ / "a")));
}

}  // namespace
}  // namespace lumetra::conductor
