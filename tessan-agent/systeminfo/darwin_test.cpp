#include "tessan-agent/systeminfo/darwin.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace lumetra::systeminfo {
namespace {

// A directory of stand-in commands put first on PATH.
class FakeBin {
 public:
  FakeBin() {
    std::string t = (std::filesystem::temp_directory_path() / "darwin-bin-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  ~FakeBin() { std::filesystem::remove_all(dir_); }
  void Add(const std::string& name, const std::string& body) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }
  std::map<std::string, std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", dir_ + ":" + (path ? path : "/usr/bin:/bin")}};
  }

 private:
  std::string dir_;
};

TEST(DarwinSystemInfoTest, ProductNameAndVersion) {
  FakeBin bin;
  bin.Add("sw_vers",
          "case \"$1\" in -productName) printf 'macOS\\n';; -productVersion) printf '14.5\\n';; *) exit 9;; esac\n");
  bin.Add("uname", "[ \"$1\" = -r ] || exit 9\nprintf '  23.5.0\\n'\n");
  DarwinSystemInfo info(bin.Env());
  auto d = info.GetOSDescription();
  ASSERT_TRUE(d.ok()) << d.error()->Text();
  EXPECT_EQ(*d, "macOS 14.5");
  auto k = info.GetKernelVersion();
  ASSERT_TRUE(k.ok()) << k.error()->Text();
  EXPECT_EQ(*k, "23.5.0");
}

TEST(DarwinSystemInfoTest, CombinedOutputAndFailures) {
  FakeBin bin;
  bin.Add("sw_vers", "case \"$1\" in -productName) printf 'mac' ; printf 'OS\\n' >&2;; "
                     "-productVersion) [ -e \"$0.fail\" ] && exit 4; printf ' 14.5 ';; esac\n");
  DarwinSystemInfo info(bin.Env());
  auto ok = info.GetOSDescription();
  ASSERT_TRUE(ok.ok()) << ok.error()->Text();
  EXPECT_EQ(*ok, "macOS 14.5");
  bin.Add("sw_vers.fail", "");
  // The version run fails: its error is the result.
  auto d = info.GetOSDescription();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error()->Text().find("4"), std::string::npos) << d.error()->Text();
}

TEST(DarwinSystemInfoTest, MissingCommand) {
  DarwinSystemInfo info(std::map<std::string, std::string>{{"PATH", "/nonexistent-dir"}});
  EXPECT_FALSE(info.GetOSDescription().ok());
}

}  // namespace
}  // namespace lumetra::systeminfo
