/*
 * Runs ParseLoginString over a table of inputs and compares each part of the result, then covers
 * its two failures. The home directory is replaced through the environment, and for the failure
 * case through the platform hooks as well, so results do not depend on who runs the tests.
 */
#include "quarv-engine/ssh/login.h"

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/userdirs/userdirs.h"

namespace lumetra::ssh {
namespace {

TEST(SSHLoginString, Parts) {
  testsupport::ScopedEnv home("HOME", "/home/me");
  struct Case {
    std::string in;
    LoginString want;
  };
  // Pairs of rows mark the boundaries: 2147483648 does not fit and becomes a key path, while
  // -2147483648 fits and is a port. A bracketed IPv6 literal is cut at its first colon, leaving
  // the host "[".
  const std::vector<Case> cases = {
      {"u@h:2222:~/k:auth=password", {"u", "h", 2222, "/home/me/k", "password"}},
      {"h:auth=key", {"", "h", 0, "", "key"}},
      {"h:C:\\keys\\id", {"", "h", 0, "C:\\keys\\id", ""}},
      {"h:22:C:\\keys\\id", {"", "h", 22, "C:\\keys\\id", ""}},
      {"h:22:C:\\keys\\id:auth=password", {"", "h", 22, "C:\\keys\\id", "password"}},
      {"h:", {"", "h", 0, "", ""}},
      {"h", {"", "h", 0, "", ""}},
      {"@h", {"", "h", 0, "", ""}},
      {"[::1]:22", {"", "[", 0, ":1]:22", ""}},
      {"u@h:/k", {"u", "h", 0, "/k", ""}},
      {"u@v@h:1", {"u", "v@h", 1, "", ""}},
      {"h:-5", {"", "h", -5, "", ""}},
      {"h:+7:/k", {"", "h", 7, "/k", ""}},
      {"h:2147483648", {"", "h", 0, "2147483648", ""}},
      {"h:-2147483648", {"", "h", -2147483648, "", ""}},
      {"h:22:auth=ask", {"", "h", 22, "", "ask"}},
      {"h:22:/a:auth=x:auth=y", {"", "h", 22, "/a:auth=x", "y"}},
      {"h:~", {"", "h", 0, "/home/me", ""}},
      {"h:~k", {"", "h", 0, "/home/me/k", ""}},
      {"h:~/.ssh/../k", {"", "h", 0, "/home/me/k", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseLoginString(c.in);
    ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
    EXPECT_EQ(got->User, c.want.User);
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->PrivateKeyPath, c.want.PrivateKeyPath);
    EXPECT_EQ(got->AuthMethod, c.want.AuthMethod);
  }
}

TEST(SSHLoginString, MissingHost) {
  // The host counts as missing even when a user, port or key path surrounds the gap, and the
  // metadata repeats the whole input.
  for (const std::string in : {"", "u@", ":22", "u@:22:/k"}) {
    SCOPED_TRACE(in);
    auto got = ParseLoginString(in);
    ASSERT_FALSE(got.ok());
    auto m = message::IsMessage(got.error());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), "engine.ssh.MISSING_HOST");
    EXPECT_EQ(m->GetMetadata().at("loginString"), in);
  }
}

TEST(SSHLoginString, TildeWithoutHome) {
  // No HOME and no home in the user database either (HOME alone is not
  // needed: the database's home stands in for it, as for the key folders).
  userdirs::testhooks::Platform platform;
  platform.HomeByID = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  userdirs::testhooks::SetPlatform(&platform);
  // Declared after platform and therefore destroyed before it, so the hook never points at a dead
  // object, even when an ASSERT returns early.
  struct Restore {
    ~Restore() { userdirs::testhooks::SetPlatform(nullptr); }
  } restore;
  testsupport::ScopedEnv no_sudo("SUDO_UID", std::nullopt);
  // HOME is tried both unset and set to nothing; an empty value counts as no home.
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    testsupport::ScopedEnv env("HOME", home);
    auto got = ParseLoginString("u@h:~/.ssh/id");
    ASSERT_FALSE(got.ok());
    auto m = message::IsMessage(got.error());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), "engine.ssh.MISSING_HOME_DIR");
    EXPECT_EQ(m->GetMetadata().at("privateKeyPath"), "~/.ssh/id");
    // The message wraps an underlying error, which must stay reachable.
    EXPECT_NE(m->Unwrap(), nullptr);
    auto plain = ParseLoginString("u@h:/k");
    ASSERT_TRUE(plain.ok()) << "a path without a tilde needs no home";
  }
}

}  // namespace
}  // namespace lumetra::ssh
