/*
 * Checks how targets are shown, validated, compared and named on disk, largely with tables of
 * cases. Hop builds the SSH input, and CodeOf reduces an error to its catalogue code so that a
 * valid case can be written as an empty code. The targets are built in place and no connection is
 * made, but the user name checks depend on the account that runs them and the key file check uses
 * a temporary directory.
 */
#include "quarv-engine/target/target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::target {
namespace {

SSHHostConfig Hop(std::string host, int32_t port, std::string user) {
  SSHHostConfig h;
  h.Host = std::move(host);
  h.Port = port;
  h.Username = std::move(user);
  return h;
}

// Looks the name up with getpwuid instead of CurrentUserName, so the expected value does not come
// from the code under test.
std::string LoginName() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}

// Key and metadata of the catalogue message an error holds ("" when none).
std::string CodeOf(const Error& err) {
  // The result is empty both for a null error and for an error that holds no catalogue message.
  auto m = message::IsMessage(err);
  return m ? m->Code() : "";
}

TEST(TargetNameTables, FixedAndExact) {
  EXPECT_EQ(HostKeyPolicyByName().size(), 4u);
  EXPECT_EQ(HostKeyPolicyByName().at("ignore"), HostKeyPolicy::Ignore);
  EXPECT_EQ(HostKeyPolicyByName().at("strict"), HostKeyPolicy::Strict);
  EXPECT_EQ(HostKeyPolicyByName().at("accept-new"), HostKeyPolicy::AcceptNew);
  EXPECT_EQ(HostKeyPolicyByName().at("ask"), HostKeyPolicy::Ask);
  EXPECT_EQ(HostKeyPolicyByName().count("Strict"), 0u);
  // The round trip fails if two names ever share one value, because the reverse table can keep
  // just one name per value.
  for (const auto& [name, value] : HostKeyPolicyByName()) EXPECT_EQ(HostKeyPolicyNames().at(value), name);
  EXPECT_EQ(SSHAuthMethodByName().size(), 2u);
  EXPECT_EQ(SSHAuthMethodByName().at("key"), SSHAuthMethod::Key);
  EXPECT_EQ(SSHAuthMethodByName().at("password"), SSHAuthMethod::Password);
  for (const auto& [name, value] : SSHAuthMethodByName()) EXPECT_EQ(SSHAuthMethodNames().at(value), name);
}

TEST(TargetDisplay, HopsAndKinds) {
  struct Case {
    std::string name;
    TargetPtr target;
    std::string display_host;
    std::string string;
  };
  const SSHHostConfig j1 = Hop("jump1", 22, "a");
  const SSHHostConfig j2 = Hop("jump2", 2022, "b");
  const SSHHostConfig t = Hop("target", 22, "root");
  // The chain row pins the reverse order: the hops go in as jump1, jump2, target, and the text
  // names target, then jump2, then jump1. A target without hops shows the same text as a hop with
  // port 0 and empty names, because LastJump returns a default hop. An empty device address adds
  // no parentheses.
  const std::vector<Case> cases = {
      {"chain", std::make_shared<SSHTarget>(std::vector{j1, j2, t}), "root@target",
       "root@target (via b@jump2:2022, a@jump1)"},
      {"one jump", std::make_shared<SSHTarget>(std::vector{j2, t}), "root@target", "root@target (via b@jump2:2022)"},
      {"direct", std::make_shared<SSHTarget>(std::vector{j2}), "b@jump2:2022", "b@jump2:2022"},
      {"port 0 and empty names", std::make_shared<SSHTarget>(std::vector{Hop("", 0, "")}), "<unknown>@<unknown>:0",
       "<unknown>@<unknown>:0"},
      {"no hops", std::make_shared<SSHTarget>(), "<unknown>@<unknown>:0", "<unknown>@<unknown>:0"},
      {"local", std::make_shared<LocalTarget>(), "localhost", "localhost"},
      {"android", std::make_shared<AndroidTarget>("R58M", "1.2.3.4:5555", std::nullopt), "R58M", "R58M"},
      {"android with address", std::make_shared<AndroidTarget>("R58M", std::nullopt, "10.0.0.2"), "R58M",
       "R58M (10.0.0.2)"},
      {"android with empty address", std::make_shared<AndroidTarget>("R58M", std::nullopt, ""), "R58M", "R58M"},
      {"android without serial", std::make_shared<AndroidTarget>("", std::nullopt, "10.0.0.2"), "<unknown>",
       "<unknown> (10.0.0.2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.target->DisplayHost(), c.display_host);
    EXPECT_EQ(c.target->String(), c.string);
  }
}

TEST(TargetSSH, LastJumpAndPolicyNeverFailOpen) {
  SSHTarget none;
  EXPECT_EQ(none.LastJump(), SSHHostConfig{});
  EXPECT_EQ(none.ReadKnownHostsPolicy(), HostKeyPolicy::Strict);
  EXPECT_EQ(SSHHostConfig{}.HostKeyPolicy, HostKeyPolicy::Strict);

  // The two hops carry different policies, neither of them the Strict default, so the result below
  // can come from the last hop alone.
  SSHHostConfig jump = Hop("j", 22, "u");
  jump.HostKeyPolicy = HostKeyPolicy::Ask;
  SSHHostConfig last = Hop("t", 22, "u");
  last.HostKeyPolicy = HostKeyPolicy::Ignore;
  SSHTarget two({jump, last});
  EXPECT_EQ(two.LastJump(), last);
  EXPECT_EQ(two.ReadKnownHostsPolicy(), HostKeyPolicy::Ignore);
}

TEST(TargetUserDataDirectory, NamesAndErrors) {
  // The jump host's user differs from the last hop's, so "dev" shows which hop names the
  // directory.
  auto ok = SSHTarget({Hop("j", 22, "jumper"), Hop("t", 22, "dev")}).GetUserDataDirectoryName();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "dev");
  auto no_hops = SSHTarget().GetUserDataDirectoryName();
  ASSERT_FALSE(no_hops.ok());
  EXPECT_EQ(no_hops.error()->Text(), "cannot generate user data directory name: missing host configuration");
  auto no_user = SSHTarget({Hop("t", 22, "")}).GetUserDataDirectoryName();
  ASSERT_FALSE(no_user.ok());
  EXPECT_EQ(no_user.error()->Text(), "cannot generate user data directory name: missing user name");

  auto android = AndroidTarget("emulator-5554", std::nullopt, std::nullopt).GetUserDataDirectoryName();
  ASSERT_TRUE(android.ok());
  EXPECT_EQ(*android, "emulator-5554");
  auto no_serial = AndroidTarget().GetUserDataDirectoryName();
  ASSERT_FALSE(no_serial.ok());
  EXPECT_EQ(no_serial.error()->Text(), "cannot generate user data directory name: missing Android serial number");

  auto local = LocalTarget().GetUserDataDirectoryName();
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(*local, LoginName());
}

TEST(TargetSSH, ApplyDefaults) {
  SSHHostConfig h = Hop("h", 0, "");
  h.PrivateKeyFilename = "/k";
  h.HostKeyPolicy = HostKeyPolicy::Ask;
  h.ApplyDefaults();
  EXPECT_EQ(h.Port, 22);
  // This holds for an account without a passwd entry as well: the failed lookup leaves Username
  // empty, and LoginName returns an empty string.
  EXPECT_EQ(h.Username, LoginName());
  EXPECT_EQ(h.PrivateKeyFilename, "/k");
  EXPECT_EQ(h.HostKeyPolicy, HostKeyPolicy::Ask);

  // Neither value is a default, so an overwrite by ApplyDefaults would show.
  SSHHostConfig given = Hop("h", 2200, "me");
  given.ApplyDefaults();
  EXPECT_EQ(given.Port, 2200);
  EXPECT_EQ(given.Username, "me");
}

TEST(TargetValidate, SSHHostsPortsAndNames) {
  struct Case {
    SSHHostConfig hop;
    std::string code;  // "" when valid
    message::Metadata meta;
  };
  // The metadata lists the keys to compare; an empty list on a failing row checks the code alone.
  // Colons, brackets and a percent sign are accepted in a host, so IPv6 literals pass here,
  // although an Android serial with two colons does not.
  const std::vector<Case> cases = {
      {Hop("-x", 22, "u"), "engine.target.config.INVALID_HOST_FORMAT", {{"hostAddress", "-x"}, {"jumpNode", "u@-x"}}},
      {Hop("a b", 22, "u"), "engine.target.config.INVALID_HOST_FORMAT", {{"hostAddress", "a b"}, {"jumpNode", "u@a b"}}},
      {Hop("a\tb", 22, "u"), "engine.target.config.INVALID_HOST_FORMAT", {{"hostAddress", "a\tb"}}},
      {Hop("a;b", 22, "u"), "engine.target.config.INVALID_HOST_FORMAT", {{"hostAddress", "a;b"}}},
      {Hop("a$b", 22, "u"), "engine.target.config.INVALID_HOST_FORMAT", {{"hostAddress", "a$b"}}},
      {Hop("a|b", 2200, "u"), "engine.target.config.INVALID_HOST_FORMAT", {{"jumpNode", "u@a|b:2200"}}},
      {Hop("$(id)", 22, "u"), "engine.target.config.INVALID_HOST_FORMAT", {}},
      {Hop("a\x01", 22, "u"), "engine.target.config.INVALID_HOST_FORMAT", {}},
      {Hop("", 22, "u"), "engine.target.config.INVALID_HOST_FORMAT", {{"hostAddress", ""}, {"jumpNode", "u@<unknown>"}}},
      {Hop("fe80::1", 22, "u"), "", {}},
      {Hop("[::1]", 22, "u"), "", {}},
      {Hop("user%eth0@h\x7f\xc3\xa9", 22, "u"), "", {}},
      {Hop("h", 0, "u"), "engine.common.INVALID_PORT_FORMAT", {{"portNum", "0"}, {"jumpNode", "u@h:0"}}},
      {Hop("h", -1, "u"), "engine.common.INVALID_PORT_FORMAT", {{"portNum", "-1"}}},
      {Hop("h", 70000, "u"), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hop.Host + ":" + std::to_string(c.hop.Port));
    Error err = SSHTarget({c.hop}).Validate("box");
    EXPECT_EQ(CodeOf(err), c.code) << errors::TextOf(err);
    // Metadata is compared inside this branch because a valid row yields no message. at() throws
    // for an absent key, so a missing entry fails the test instead of passing unnoticed.
    if (auto m = message::IsMessage(err)) {
      for (const auto& [k, v] : c.meta) EXPECT_EQ(m->GetMetadata().at(k), v) << k;
    }
  }
}

TEST(TargetValidate, SSHChecksEveryHopInOrderAndTheKeyLast) {
  // The first failing hop wins; within a hop the host comes before the port.
  Error err = SSHTarget({Hop("ok", 22, "u"), Hop("bad host", 0, "u"), Hop("h", -5, "u")}).Validate("box");
  // The first hop passes. The second is wrong in both host and port, and its host code comes back;
  // the third hop's port of -5 is never reached.
  EXPECT_EQ(CodeOf(err), "engine.target.config.INVALID_HOST_FORMAT");

  testsupport::TempDir dir;
  SSHHostConfig keyed = Hop("h", 22, "u");
  keyed.PrivateKeyFilename = dir / "missing";
  err = SSHTarget({keyed}).Validate("box");
  EXPECT_EQ(CodeOf(err), "engine.ssh.KEY_FILE_NOT_FOUND") << "the key check's own message";
  // The key file is still missing, so getting the port code shows that the port is checked before
  // the key.
  keyed.Port = 0;
  EXPECT_EQ(CodeOf(SSHTarget({keyed}).Validate("box")), "engine.common.INVALID_PORT_FORMAT");

  EXPECT_EQ(SSHTarget().Validate("box"), nullptr) << "a target without hops is valid";
}

TEST(TargetValidate, AndroidSerialsAndAddresses) {
  struct Case {
    std::string serial;
    std::optional<std::string> device;
    std::string host_address;  // "" when valid
  };
  // The NUL row passes an explicit length, because a string built from the literal alone would end
  // at the NUL and become the valid serial "a". When the device address is refused, the expected
  // text is serial and address joined by "@".
  const std::vector<Case> cases = {
      {"emulator-5554", std::nullopt, ""},
      {"10.0.0.2:5555", std::nullopt, ""},
      {"R58M", "10.0.0.2", ""},
      {"R58M", "", ""},
      {"a:b:c", std::nullopt, "a:b:c"},
      {" x", std::nullopt, " x"},
      {"-s", std::nullopt, "-s"},
      {"a\nb", std::nullopt, "a\nb"},
      {std::string("a\0b", 3), std::nullopt, std::string("a\0b", 3)},
      {"R58M", "fe80::1", "R58M@fe80::1"},
      {"R58M", "-10.0.0.2", "R58M@-10.0.0.2"},
      {"R58M", "10.0.0.2 x", "R58M@10.0.0.2 x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    // The last known address holds two colons, which would be refused in a serial or device
    // address; the valid rows therefore also show that Validate ignores this field.
    Error err = AndroidTarget(c.serial, "whatever:with:colons", c.device).Validate("phone");
    if (c.host_address.empty()) {
      EXPECT_EQ(err, nullptr) << errors::TextOf(err);
      continue;
    }
    auto m = message::IsMessage(err);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), "engine.target.config.INVALID_HOST_FORMAT");
    EXPECT_EQ(m->GetMetadata().at("hostAddress"), c.host_address);
    EXPECT_EQ(m->GetMetadata().at("jumpNode"), "Android target");
  }
  // An empty serial cannot be a table row: its reported hostAddress is empty, which in the table
  // marks a valid case.
  auto m = message::IsMessage(AndroidTarget().Validate("phone"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.target.config.INVALID_HOST_FORMAT");
  EXPECT_EQ(m->GetMetadata().at("hostAddress"), "");
}

TEST(TargetValidate, LocalhostIsReservedForEveryKind) {
  // Each target is valid apart from the name, so the reserved name is the sole cause of the error,
  // and the same objects pass under "Localhost" below.
  const std::vector<TargetPtr> kinds = {std::make_shared<SSHTarget>(std::vector{Hop("h", 22, "u")}),
                                        std::make_shared<LocalTarget>(),
                                        std::make_shared<AndroidTarget>("s", std::nullopt, std::nullopt)};
  for (const auto& t : kinds) {
    auto m = message::IsMessage(t->Validate("localhost"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), "engine.target.config.NAME_RESERVED");
    EXPECT_EQ(m->GetMetadata().at("name"), "localhost");
    EXPECT_EQ(t->Validate("Localhost"), nullptr);
  }
}

TEST(TargetEquality, DeepFieldsOptionalsIncluded) {
  // Everything is fixed except the last hop's port, so a difference between two results comes down
  // to that one field.
  auto ssh = [](int32_t port) { return std::make_shared<SSHTarget>(std::vector{Hop("j", 22, "u"), Hop("h", port, "u")}); };
  EXPECT_TRUE(SameTarget(ssh(22), ssh(22)));
  EXPECT_FALSE(SameTarget(ssh(22), ssh(23)));
  // The last hops are equal here; the missing jump host alone makes the targets differ.
  EXPECT_FALSE(SameTarget(std::make_shared<SSHTarget>(std::vector{Hop("h", 22, "u")}), ssh(22)));
  EXPECT_TRUE(SameTarget(std::make_shared<LocalTarget>(), std::make_shared<LocalTarget>()));
  // Neither side has a hop or other data to compare, so the kind decides.
  EXPECT_FALSE(SameTarget(std::make_shared<LocalTarget>(), std::make_shared<SSHTarget>()));
  auto android = [](std::optional<std::string> last, std::optional<std::string> ip) {
    return std::make_shared<AndroidTarget>("s", std::move(last), std::move(ip));
  };
  EXPECT_TRUE(SameTarget(android("a", "b"), android("a", "b")));
  EXPECT_FALSE(SameTarget(android(std::nullopt, "b"), android("", "b"))) << "absent differs from empty";
  EXPECT_FALSE(SameTarget(android("a", "b"), android("a", std::nullopt)));
  EXPECT_TRUE(SameTarget(nullptr, nullptr));
  EXPECT_FALSE(SameTarget(nullptr, std::make_shared<LocalTarget>()));
}

}  // namespace
}  // namespace lumetra::target
