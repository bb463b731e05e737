// `quvex ssh list-keys` through the real program and a daemon it starts on a
// private port, with a home of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/testsupport/net.h"

namespace {

using ::testing::HasSubstr;
using lumetra::clitest::Output;
namespace fs = std::filesystem;

class SSHListKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = lumetra::clitest::IsolatedEnvironment(dir_.path());
    port_ = std::to_string(lumetra::testsupport::FreePort());
  }
  void TearDown() override { Run({"daemon", "stop", "--force"}); }

  Output Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-p", port_});
    lumetra::clitest::RunOptions o;
    o.workdir = dir_.Join("work");
    o.env = env_;
    o.close_stdin = true;
    o.scratch = dir_.Join("");
    return lumetra::clitest::RunProgram(QUVEX_BINARY, args, o);
  }
  static nlohmann::json Envelope(const Output& r) { return nlohmann::json::parse(r.out.substr(r.out.rfind("{\"code\""))); }

  lumetra::clitest::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::string port_;
};

TEST_F(SSHListKeysTest, EmptyHomeThenKeysWithAndWithoutPassphrase) {
  Output r = Run({"ssh", "list-keys"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::EndsWith("No valid SSH private keys found.\n"));
  r = Run({"--json", "ssh", "list-keys"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Envelope(r)["data"], nlohmann::json::object()) << r.out;

  const std::string plain = dir_.Join("home/.ssh/id_plain"), locked = dir_.Join("home/.ssh/sub/id_locked");
  fs::create_directories(dir_.Join("home/.ssh/sub"));
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + plain + "' </dev/null >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N 'pw-123' -f '" + locked + "' </dev/null >/dev/null").c_str()), 0);
  r = Run({"ssh", "list-keys"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("SSH private keys found:\n"));
  EXPECT_THAT(r.out, HasSubstr("  - " + plain + " (passphrase: no)\n"));
  EXPECT_THAT(r.out, HasSubstr("  - " + locked + " (passphrase: yes)\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr(".pub")));

  r = Run({"--json", "ssh", "list-keys"});
  ASSERT_EQ(r.code, 0);
  auto keys = Envelope(r)["data"]["keys"];
  ASSERT_EQ(keys.size(), 2u) << r.out;
  for (const auto& k : keys) {
    if (k["path"] == plain) {
      EXPECT_EQ(k, (nlohmann::json{{"path", plain}}));
    } else {
      EXPECT_EQ(k, (nlohmann::json{{"has_passphrase", true}, {"path", locked}}));
    }
  }
}

TEST_F(SSHListKeysTest, ArgumentsAreRefusedAndHelpNamesTheDirectories) {
  Output r = Run({"ssh", "list-keys", "extra"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("accepts 0 arg(s), received 1"));
  r = Run({"ssh", "list-keys", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("Directories searched:\n  - " + dir_.Join("home/.ssh")));
}

}  // namespace
