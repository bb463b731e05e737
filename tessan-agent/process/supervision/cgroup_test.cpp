#include "tessan-agent/process/supervision/cgroup.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarv-engine/util/memorygroup.h"
#include "tessan-agent/process/supervision/supervision_test_util.h"

namespace lumetra::process {
namespace {

using testing::GoneWithin;

// The cgroup v2 mount the tests may create cgroups in (where the process's
// mount table has one: the system's own on a v2 host, the hybrid layout's
// second mount); empty when there is none or it is not writable.
std::string WritableCgroup2Root() {
  const auto mounts = util::OwnCgroupMounts();
  if (!mounts.unified) return "";
  const std::string root = mounts.unified->point;
  cgroupManagerImpl probe(root);
  if (!probe.Mounted()) return "";
  std::string dir = root + "/lumetra-probe-" + std::to_string(::getpid());
  if (::mkdir(dir.c_str(), 0755) != 0) return "";
  bool has_kill = ::access((dir + "/cgroup.kill").c_str(), F_OK) == 0;
  ::rmdir(dir.c_str());
  return has_kill ? root : "";
}

TEST(CgroupManager, NotMountedOnOtherFileSystems) {
  char tmpl[] = "/tmp/lumetra-cg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  EXPECT_FALSE(cgroupManagerImpl(tmpl).Mounted());
  EXPECT_FALSE(cgroupManagerImpl(std::string(tmpl) + "/missing").Mounted());
  ::rmdir(tmpl);
  EXPECT_FALSE(cgroupManagerImpl("/proc").Mounted());
}

TEST(CgroupManager, ErrorsNameTheStep) {
  // Below a file nothing can be made, not even by root.
  cgroupManagerImpl m("/dev/null/cgroup");
  EXPECT_EQ(m.Path(), "");
  Error err = m.Create("quvex-agent-gc-1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().rfind("mkdir /dev/null/cgroup/quvex-agent-gc-1: ", 0), 0u) << err->Text();
  EXPECT_EQ(m.Path(), "");

  m.path = "/dev/null/gone";
  err = m.Migrate(::getpid());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().rfind("write cgroup.procs: ", 0), 0u) << err->Text();
  err = m.Kill();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().rfind("cgroup.kill: ", 0), 0u) << err->Text();
  err = m.Destroy();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().rfind("destroy cgroup: ", 0), 0u) << err->Text();
}

class Cgroup2 : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = WritableCgroup2Root();
    if (root_.empty()) GTEST_SKIP() << "no writable cgroup2 mount with cgroup.kill on this machine";
    name_ = "lumetra-cgtest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    if (!root_.empty()) ::rmdir((root_ + "/" + name_).c_str());
  }
  std::string root_, name_;
};

TEST_F(Cgroup2, CreateReusesAnExistingDirectory) {
  cgroupManagerImpl m(root_);
  EXPECT_TRUE(m.Mounted());
  ASSERT_FALSE(m.Create(name_));
  EXPECT_EQ(m.Path(), root_ + "/" + name_);
  cgroupManagerImpl again(root_);
  ASSERT_FALSE(again.Create(name_));
  EXPECT_EQ(again.Path(), m.Path());
  EXPECT_FALSE(m.Destroy());
  EXPECT_FALSE(std::filesystem::exists(m.Path()));
  Error err = m.Destroy();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().rfind("destroy cgroup: ", 0), 0u) << err->Text();
}

TEST_F(Cgroup2, DestroyEmptiesACgroupWhoseProcessesIgnoreSIGTERM) {
  cgroupManagerImpl m(root_);
  ASSERT_FALSE(m.Create(name_));
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGTERM, SIG_IGN);
      ::execl("/bin/sleep", "sleep", "100", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    // Once it runs sleep, SIGTERM is ignored for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (testing::Slurp("/proc/" + std::to_string(pid) + "/comm") != "sleep\n" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(m.Migrate(pid));
  }
  std::string procs = testing::Slurp(m.Path() + "/cgroup.procs");
  for (pid_t pid : pids) EXPECT_NE(procs.find(std::to_string(pid)), std::string::npos) << procs;
  for (pid_t pid : pids) ::kill(pid, SIGTERM);

  // A cgroup that still held a process could not be removed: the success
  // shows the kill emptied it, the statuses below that it was a SIGKILL.
  EXPECT_FALSE(m.Destroy());
  EXPECT_FALSE(std::filesystem::exists(m.Path()));
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
}

}  // namespace
}  // namespace lumetra::process
