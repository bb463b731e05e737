#include "quarv-cli/utils/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/configstore/configstore.h"

namespace lumetra::utils {
namespace {

TEST(PersistentFlags, DefinedWithTheirDefaultsAndBound) {
  configstore::Global().Reset();
  cli::Command root("quvex");
  SetPersistentFlags(root);
  struct Want {
    const char* name;
    const char* shorthand;
    nlohmann::json def;
    bool hidden;
  };
  std::vector<Want> want = {{"adb-path", "", "adb", false},
                            {"server-hostname", "s", "127.0.0.1", false},
                            {"server-port", "p", 0, false},
                            {"daemon-autostart", "", true, true},
                            {"json", "", false, false}};
  auto all = root.PersistentFlags().All();
  ASSERT_EQ(all.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(all[i]->Name(), want[i].name);
    EXPECT_EQ(all[i]->Shorthand(), want[i].shorthand);
    EXPECT_EQ(all[i]->DefaultValue(), want[i].def);
    EXPECT_EQ(all[i]->hidden, want[i].hidden);
    // Bound: with nothing else registered, the store gives the flag's default.
    EXPECT_EQ(configstore::Global().Get(want[i].name), want[i].def) << want[i].name;
  }
  ASSERT_TRUE(root.ParseFlags({"--json", "-p", "7000", "--daemon-autostart=false"}).ok());
  EXPECT_EQ(configstore::Global().Get("json"), nlohmann::json(true));
  EXPECT_EQ(configstore::Global().Get("server-port"), nlohmann::json(7000));
  EXPECT_EQ(configstore::Global().Get("daemon-autostart"), nlohmann::json(false));
  configstore::Global().Reset();
}

TEST(CurrentUsername, AccountDatabaseFirst) {
  testhooks::SetAccountLookup([] { return std::optional<std::string>("  alice \n"); });
  EXPECT_EQ(*CurrentUsername(), "alice");
  testhooks::SetAccountLookup({});
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw) {
    EXPECT_EQ(*CurrentUsername(), pw->pw_name);
  }
}

TEST(CurrentUsername, FallsBackToTheEnvironmentInOrder) {
  clitest::ScopedEnv env;
  const char* vars[] = {"USER", "LOGNAME", "USERNAME", "SUDO_USER", "SUDO_UID", "SUDO_USERNAME"};
  for (const char* v : vars) env.Unset(v);
  testhooks::SetAccountLookup([] { return std::optional<std::string>(" "); });
  auto none = CurrentUsername();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error()->Text(), "unable to determine current username");
  // Later variables are used only when earlier ones are blank.
  for (int i = 5; i >= 0; --i) {
    env.Set(vars[i], std::string(" name-") + vars[i] + " ");
    EXPECT_EQ(*CurrentUsername(), std::string("name-") + vars[i]);
  }
  env.Set("USER", "   ");
  EXPECT_EQ(*CurrentUsername(), "name-LOGNAME");
  testhooks::SetAccountLookup({});
}

}  // namespace
}  // namespace lumetra::utils
