#include "tessan-agent/android/packages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::android {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Stand-ins for the device's package manager tools, with canned output.
constexpr const char* kFakePm = R"(#!/bin/sh
if [ -n "$FAKE_PM_FAIL" ]; then
  printf 'Error: something\n' >&2
  exit 1
fi
[ "$1 $2 $3" = "list packages -3" ] || exit 9
cat <<'END'
package:/data/app/base.apk=com.example.app
package:com.example
package:com.twice
package:com.example
package:com.noactivity
not a package line
END
)";

constexpr const char* kFakeDumpsys = R"(#!/bin/sh
if [ "$1 $2" = "package r" ]; then
cat <<'END'
Activity Resolver Table:
  Non-Data Actions:
      android.intent.action.MAIN:
        1a2b com.example/.Main filter 3c4d
          Action: "android.intent.action.MAIN"
          Category: "android.intent.category.LAUNCHER"
        5e6f com.example/com.example.Main filter 7a8b
        9c0d com.example.app/.Launcher filter 1e2f
        3a4b com.twice/.T filter 5c6d
        com.example/ /com.example.Main
      android.intent.action.VIEW:
        7e8f com.noactivity/.View filter 9a0b
END
elif [ "$1 $2" = "package packages" ]; then
cat <<'END'
Packages:
  Package [com.example] (abc):
    userId=10001
    flags=[ DEBUGGABLE HAS_CODE ALLOW_CLEAR_USER_DATA ]
  Package [com.example.app] (def):
    flags=[ HAS_CODE ALLOW_CLEAR_USER_DATA ]
  Package [com.twice] (aaa):
  Package [com.other] (bbb):
    flags=[ DEBUGGABLE ]
END
else
  exit 2
fi
)";

class ListPackagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, body] : {std::pair{"pm", kFakePm}, std::pair{"dumpsys", kFakeDumpsys}}) {
      std::string p = bin_.Write(name, body);
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }
    const char* old = std::getenv("PATH");
    path_ = std::make_unique<ScopedEnv>("PATH", bin_.path() + ":" + (old ? old : "/usr/bin:/bin"));
    ::chmod(bin_.path().c_str(), 0755);
  }

  TempDir bin_;
  std::unique_ptr<ScopedEnv> path_;
  process::UnixProcessManager pm_;
};

TEST_F(ListPackagesTest, CannedDumps) {
  auto got = ListPackages(pm_);
  ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
  const auto& list = got.value();
  ASSERT_EQ(list.packages_size(), 3) << list.DebugString();

  EXPECT_EQ(list.packages(0).name(), "com.example");
  ASSERT_EQ(list.packages(0).activities_size(), 1);
  EXPECT_EQ(list.packages(0).activities(0).name(), "com.example.Main");
  ASSERT_TRUE(list.packages(0).has_debuggable());
  EXPECT_TRUE(list.packages(0).debuggable());

  EXPECT_EQ(list.packages(1).name(), "com.example.app");
  ASSERT_EQ(list.packages(1).activities_size(), 1);
  EXPECT_EQ(list.packages(1).activities(0).name(), "com.example.app.Launcher");
  ASSERT_TRUE(list.packages(1).has_debuggable());
  EXPECT_FALSE(list.packages(1).debuggable());

  EXPECT_EQ(list.packages(2).name(), "com.twice");
  EXPECT_EQ(list.packages(2).activities(0).name(), "com.twice.T");
  EXPECT_FALSE(list.packages(2).has_debuggable());
}

TEST_F(ListPackagesTest, PmFailure) {
  ScopedEnv fail("FAKE_PM_FAIL", "1");
  auto got = ListPackages(pm_);
  ASSERT_FALSE(got.ok());
  auto msg = errors::As<message::MessageImpl>(got.error());
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->Code(), "agent.grpcserver.api_target_agent.LIST_ANDROID_PACKAGES");
  EXPECT_TRUE(msg->GetMetadata().empty());
  EXPECT_EQ(errors::TextOf(msg->Unwrap()), "pm list packages -3 exited with code 1: Error: something");
}

TEST_F(ListPackagesTest, PmMissing) {
  ScopedEnv path("PATH", "/nonexistent-lumetra-dir");
  auto got = ListPackages(pm_);
  ASSERT_FALSE(got.ok());
  auto msg = errors::As<message::MessageImpl>(got.error());
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->Code(), "agent.grpcserver.api_target_agent.LIST_ANDROID_PACKAGES");
}

TEST(AndroidParsers, PackageList) {
  EXPECT_EQ(ParsePackageList("package:/data/app/base.apk=com.example.app\n  package:b \npackage:a\npackage:b\n"
                             "package:\npackage:x=\nfoo:c"),
            (std::vector<std::string>{"a", "b", "com.example.app"}));
}

TEST(AndroidParsers, ComponentNames) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;
  };
  std::vector<Case> cases = {
      {"com.example/.Main", std::pair<std::string, std::string>{"com.example", "com.example.Main"}},
      {"  com.example/com.other.Main \r", std::pair<std::string, std::string>{"com.example", "com.other.Main"}},
      {"com.example/", std::nullopt},
      {"/com.example.Main", std::nullopt},
      {"no-slash", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseComponentName(c.line), c.want) << c.line;

  auto by = ParseMainActivityComponentsByPackage("p/.B\np/p.B\np/.A\nq/x.Y\n/bad\n");
  EXPECT_EQ(by, (std::map<std::string, std::vector<std::string>>{{"p", {"p.A", "p.B"}}, {"q", {"x.Y"}}}));
}

TEST(AndroidParsers, Debuggable) {
  auto got = ParseDebuggablePackages(
      "Package [a] (1):\n  flags=[ DEBUGGABLE ]\n  flags=[ ]\nPackage [b] (2):\nPackage [c] (3):\n"
      "flags=[ HAS_CODE ]\nPackage [broken\nflags=[ DEBUGGABLE ]\nflags=[ DEBUGGABLE ]\n");
  EXPECT_EQ(got, (std::map<std::string, bool>{{"a", true}, {"c", false}}));
}

}  // namespace
}  // namespace lumetra::android
