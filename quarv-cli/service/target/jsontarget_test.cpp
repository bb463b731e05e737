#include "quarv-cli/service/target/jsontarget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"

namespace lumetra::target {
namespace {

using ::testing::HasSubstr;

std::string Write(const JSONTarget& t) {
  auto s = util::EncodeJSON(t);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : "";
}

quarv::SSHHostConfig Host(const std::string& host, int port, const std::string& user, const std::string& key = "") {
  quarv::SSHHostConfig h;
  h.set_host(host);
  h.set_port(port);
  h.set_username(user);
  h.set_private_key_filename(key);
  return h;
}

TEST(CliTargetFromProto, AHopsOwnPolicyWinsOverTheConnectionLevelOne) {
  quarv::Target t;
  auto* ssh = t.mutable_ssh_config();
  ssh->set_host_key_policy(quarv::SSH_HOST_KEY_POLICY_ADD_IF_MISSING);
  *ssh->add_hosts() = Host("jump", 22, "j");
  auto dest = Host("dest", 22, "d");
  dest.set_host_key_policy(quarv::SSH_HOST_KEY_POLICY_REJECT_IF_MISSING);
  *ssh->add_hosts() = dest;
  auto got = JSONTargetFromProto(&t);
  ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
  auto written = got->ToJSON();
  EXPECT_EQ(written["value"]["jumps"][0]["host_key_policy"], "accept-new");
  EXPECT_EQ(written["value"]["jumps"][1]["host_key_policy"], "strict");
}

TEST(CliTargetFromProto, SSHTargetKeepsHopsAndMapsPolicyAndMethod) {
  quarv::Target t;
  auto* ssh = t.mutable_ssh_config();
  *ssh->add_hosts() = Host("jump.example", 2222, "ops");
  auto* last = ssh->add_hosts();
  *last = Host("10.0.0.5", 22, "dev", "/home/dev/.ssh/id_ed25519");
  last->set_auth_method(quarv::SSH_AUTH_METHOD_PASSWORD);
  ssh->set_host_key_policy(quarv::SSH_HOST_KEY_POLICY_ADD_IF_MISSING);

  auto j = JSONTargetFromProto(&t);
  ASSERT_TRUE(j.ok()) << errors::TextOf(j.error());
  EXPECT_EQ(Write(*j),
            "{\"type\":\"ssh\",\"value\":{\"jumps\":["
            "{\"host\":\"jump.example\",\"port\":2222,\"username\":\"ops\",\"private_key_filename\":\"\","
            "\"host_key_policy\":\"accept-new\",\"authentication_method\":\"key\"},"
            "{\"host\":\"10.0.0.5\",\"port\":22,\"username\":\"dev\","
            "\"private_key_filename\":\"/home/dev/.ssh/id_ed25519\",\"host_key_policy\":\"accept-new\","
            "\"authentication_method\":\"password\"}]}}");
}

TEST(CliTargetFromProto, HostKeyPolicyOfTheConnectionAppliesToEveryHop) {
  struct Case {
    std::optional<int> policy;  // nullopt: not sent
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "strict"},
                                         {0, "ignore"},
                                         {1, "strict"},
                                         {2, "accept-new"},
                                         {3, "strict"},
                                         {4, "ask"},
                                         {77, "strict"}}) {
    SCOPED_TRACE(c.text);
    quarv::Target t;
    *t.mutable_ssh_config()->add_hosts() = Host("a", 22, "u");
    *t.mutable_ssh_config()->add_hosts() = Host("b", 22, "u");
    if (c.policy) t.mutable_ssh_config()->set_host_key_policy(static_cast<quarv::SSHHostKeyPolicy>(*c.policy));
    auto j = JSONTargetFromProto(&t);
    ASSERT_TRUE(j.ok());
    const auto written = j->ToJSON();
    ASSERT_EQ(written["value"]["jumps"].size(), 2u);
    for (const auto& hop : written["value"]["jumps"]) EXPECT_EQ(hop["host_key_policy"], c.text);
  }
}

TEST(CliTargetFromProto, AndroidAndLocal) {
  quarv::Target android;
  android.mutable_android_config()->set_serial_number("emulator-5554");
  auto j = JSONTargetFromProto(&android);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(Write(*j), "{\"type\":\"android\",\"value\":{\"serial_number\":\"emulator-5554\"}}");

  android.mutable_android_config()->set_device_ip_address("");
  j = JSONTargetFromProto(&android);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(Write(*j),
            "{\"type\":\"android\",\"value\":{\"serial_number\":\"emulator-5554\",\"device_ip_address\":\"\"}}");

  quarv::Target local;
  local.mutable_local_config();
  j = JSONTargetFromProto(&local);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(Write(*j), "{\"type\":\"local\",\"value\":{}}");
}

TEST(CliTargetFromProto, UnusableTargetsFailWithCatalogueMessages) {
  auto missing = JSONTargetFromProto(nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error()->Text(), "common.UNKNOWN_ERROR: missing target protobuf");

  quarv::Target none;
  auto unset = JSONTargetFromProto(&none);
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error()->Text(), "common.UNKNOWN_ERROR: unsupported target connection type: <nil>");

  quarv::Target no_hosts;
  no_hosts.mutable_ssh_config()->set_host_key_policy(quarv::SSH_HOST_KEY_POLICY_ASK_IF_MISSING);
  auto r = JSONTargetFromProto(&no_hosts);
  ASSERT_FALSE(r.ok());
  auto m = message::IsMessage(r.error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.grpcserver.conversion.SSH_CONFIGURATION_INVALID");
  EXPECT_EQ(errors::TextOf(m->Unwrap()), "no hosts defined");
  const auto& target_string = m->GetMetadata().at("targetString");
  EXPECT_THAT(target_string, HasSubstr("ssh_config"));
  EXPECT_THAT(target_string, HasSubstr("SSH_HOST_KEY_POLICY_ASK_IF_MISSING"));
  EXPECT_EQ(target_string.find('\n'), std::string::npos);
}

// A record of a kind the command line does not know.
class SerialPortTarget final : public JSONSpecificTarget {
 public:
  std::string Type() const override { return "serial-port"; }
  util::OrderedJSON ToJSON() const override { return util::OrderedJSON::object(); }
};

JSONTarget SSH(std::vector<SSHHostConfig> hops) {
  auto record = JSONTargetFromEngine(std::make_shared<SSHTarget>(std::move(hops)));
  EXPECT_TRUE(record.ok());
  return JSONTarget{*record};
}

TEST(CliTargetDisplayHost, NamesTheHostUsersSee) {
  SSHHostConfig j1{"jump1", 22, "a", "", HostKeyPolicy::Strict, SSHAuthMethod::Key};
  SSHHostConfig j2{"jump2", 2022, "b", "", HostKeyPolicy::Strict, SSHAuthMethod::Key};
  SSHHostConfig t{"target", 22, "root", "", HostKeyPolicy::Ask, SSHAuthMethod::Password};
  auto android = std::make_shared<JSONAndroidTarget>();
  android->SerialNumber = "R58M";
  android->LastKnownADBAddress = "1.2.3.4:5555";
  struct Case {
    std::string name;
    JSONTarget target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"last hop of a chain", SSH({j1, j2, t}), "root@target"},
      {"other port", SSH({j2}), "b@jump2:2022"},
      {"no hops", SSH({}), "<unknown>@<unknown>:0"},
      {"local", JSONTarget{std::make_shared<JSONLocalTarget>()}, "localhost"},
      {"android", JSONTarget{android}, "R58M"},
      {"android without serial", JSONTarget{std::make_shared<JSONAndroidTarget>()}, "<unknown>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DisplayHost(c.target);
    ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
    EXPECT_EQ(*got, c.want);
  }

  auto none = DisplayHost(JSONTarget{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error()->Text(), "unknown target type: nil");
  auto bogus = DisplayHost(JSONTarget{std::make_shared<SerialPortTarget>()});
  ASSERT_FALSE(bogus.ok());
  EXPECT_EQ(bogus.error()->Text(), "unknown target type: serial-port");
}

}  // namespace
}  // namespace lumetra::target
