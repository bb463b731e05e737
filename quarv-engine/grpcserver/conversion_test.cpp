// Targets and login questions between the protocol and the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/grpcserver/conversion/loginconversion.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/grpcserver/daemon_testsupport.h"

namespace lumetra::grpcserver {
namespace {

using testing::Code;
using ::testing::HasSubstr;

target::SSHHostConfig Hop(const std::string& host, target::HostKeyPolicy policy,
                          target::SSHAuthMethod method = target::SSHAuthMethod::Key) {
  target::SSHHostConfig h;
  h.Host = host;
  h.Port = 2222;
  h.Username = "u-" + host;
  h.PrivateKeyFilename = "/keys/" + host;
  h.HostKeyPolicy = policy;
  h.AuthMethod = method;
  return h;
}

std::string CauseText(const Error& e) {
  auto causes = e ? e->Causes() : std::vector<Error>{};
  return causes.empty() ? "" : errors::TextOf(causes.front());
}

TEST(TargetConversion, SSHRoundTripsKeepEachHopsPolicy) {
  using P = target::HostKeyPolicy;
  struct Case {
    std::string name;
    std::vector<target::SSHHostConfig> hops;
    quarv::SSHHostKeyPolicy connection_level;
  };
  std::vector<Case> cases = {
      {"accept-new jump, strict destination",
       {Hop("jump", P::AcceptNew), Hop("dest", P::Strict, target::SSHAuthMethod::Password)},
       quarv::SSH_HOST_KEY_POLICY_ADD_IF_MISSING},
      {"ignore then ask", {Hop("a", P::Ignore), Hop("b", P::Ask)}, quarv::SSH_HOST_KEY_POLICY_IGNORE_IF_MISSING},
      {"one strict hop", {Hop("only", P::Strict)}, quarv::SSH_HOST_KEY_POLICY_REJECT_IF_MISSING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = std::make_shared<target::SSHTarget>(c.hops);
    auto msg = TargetToProto(sent);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->ssh_config().host_key_policy(), c.connection_level);
    for (const auto& h : msg->ssh_config().hosts()) {
      EXPECT_TRUE(h.has_auth_method());
      EXPECT_TRUE(h.has_host_key_policy());
    }
    auto back = TargetFromProto(*msg);
    ASSERT_TRUE(back.ok()) << errors::TextOf(back.error());
    EXPECT_TRUE((*back)->Equals(*sent)) << (*back)->String();
  }
}

TEST(TargetConversion, PoliciesFromPeersThatSendOnlyTheConnectionLevelField) {
  struct Case {
    std::optional<quarv::SSHHostKeyPolicy> connection;
    target::HostKeyPolicy want;
  };
  std::vector<Case> cases = {
      {quarv::SSH_HOST_KEY_POLICY_IGNORE_IF_MISSING, target::HostKeyPolicy::Ignore},
      {quarv::SSH_HOST_KEY_POLICY_REJECT_IF_MISSING, target::HostKeyPolicy::Strict},
      {quarv::SSH_HOST_KEY_POLICY_ADD_IF_MISSING, target::HostKeyPolicy::AcceptNew},
      {quarv::SSH_HOST_KEY_POLICY_ADD_OR_REPLACE_EXISTING, target::HostKeyPolicy::Strict},
      {quarv::SSH_HOST_KEY_POLICY_ASK_IF_MISSING, target::HostKeyPolicy::Ask},
      {static_cast<quarv::SSHHostKeyPolicy>(42), target::HostKeyPolicy::Strict},
      {std::nullopt, target::HostKeyPolicy::Strict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection ? std::to_string(*c.connection) : "absent");
    quarv::Target msg;
    auto* ssh = msg.mutable_ssh_config();
    if (c.connection) ssh->set_host_key_policy(*c.connection);
    ssh->add_hosts()->set_host("a");
    ssh->add_hosts()->set_host("b");
    auto t = TargetFromProto(msg);
    ASSERT_TRUE(t.ok());
    auto s = std::dynamic_pointer_cast<const target::SSHTarget>(*t);
    ASSERT_EQ(s->Jumps.size(), 2u);
    for (const auto& hop : s->Jumps) {
      EXPECT_EQ(hop.HostKeyPolicy, c.want);
      EXPECT_EQ(hop.AuthMethod, target::SSHAuthMethod::Key);
      EXPECT_EQ(hop.Port, 0);  // no defaults applied
    }
  }
  // A hop's own field wins over the connection-level one.
  quarv::Target msg;
  msg.mutable_ssh_config()->set_host_key_policy(quarv::SSH_HOST_KEY_POLICY_IGNORE_IF_MISSING);
  msg.mutable_ssh_config()->add_hosts()->set_host("jump");
  auto* dest = msg.mutable_ssh_config()->add_hosts();
  dest->set_host("dest");
  dest->set_host_key_policy(quarv::SSH_HOST_KEY_POLICY_REJECT_IF_MISSING);
  auto t = TargetFromProto(msg);
  ASSERT_TRUE(t.ok());
  auto s = std::dynamic_pointer_cast<const target::SSHTarget>(*t);
  EXPECT_EQ(s->Jumps[0].HostKeyPolicy, target::HostKeyPolicy::Ignore);
  EXPECT_EQ(s->Jumps[1].HostKeyPolicy, target::HostKeyPolicy::Strict);
}

TEST(TargetConversion, Failures) {
  quarv::Target no_hosts;
  no_hosts.mutable_ssh_config()->set_host_key_policy(quarv::SSH_HOST_KEY_POLICY_ASK_IF_MISSING);
  struct Case {
    std::string name;
    const quarv::Target* msg;
    std::string code;
    std::string cause;
  };
  quarv::Target empty;
  std::vector<Case> cases = {
      {"absent", nullptr, "common.UNKNOWN_ERROR", "missing target protobuf"},
      {"no connection case", &empty, "common.UNKNOWN_ERROR", "unsupported target connection type: <nil>"},
      {"no hosts", &no_hosts, "engine.grpcserver.conversion.SSH_CONFIGURATION_INVALID", "no hosts defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = TargetFromProto(c.msg);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(Code(t.error()), c.code);
    EXPECT_EQ(CauseText(t.error()), c.cause);
    auto j = JSONTargetFromProto(c.msg);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(Code(j.error()), c.code);
  }
  auto t = TargetFromProto(no_hosts);
  auto m = message::IsMessage(t.error());
  const std::string shown = m->GetMetadata().at("targetString");
  EXPECT_THAT(shown, HasSubstr("ssh_config"));
  EXPECT_THAT(shown, HasSubstr("SSH_HOST_KEY_POLICY_ASK_IF_MISSING"));
  EXPECT_EQ(shown.find('\n'), std::string::npos);
}

TEST(TargetConversion, AndroidAddressesAndLocal) {
  struct Case {
    std::string name;
    std::optional<std::string> last_known;
    std::optional<std::string> device;
    std::optional<std::string> sent;
  };
  std::vector<Case> cases = {
      {"last known stands in for an empty device address", "10.0.0.7:5555", "", "10.0.0.7:5555"},
      {"last known stands in for no device address", "10.0.0.7:5555", std::nullopt, "10.0.0.7:5555"},
      {"the device address wins", "10.0.0.7:5555", "192.168.1.2", "192.168.1.2"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<target::AndroidTarget>("SER1", c.last_known, c.device);
    auto msg = TargetToProto(a);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->android_config().serial_number(), "SER1");
    ASSERT_EQ(msg->android_config().has_device_ip_address(), c.sent.has_value());
    if (c.sent) { EXPECT_EQ(msg->android_config().device_ip_address(), *c.sent); }
    auto back = TargetFromProto(*msg);
    ASSERT_TRUE(back.ok());
    auto b = std::dynamic_pointer_cast<const target::AndroidTarget>(*back);
    EXPECT_EQ(b->DeviceIPAddress, c.sent);
    EXPECT_EQ(b->LastKnownADBAddress, std::nullopt);
  }
  quarv::Target local;
  local.mutable_local_config();
  auto t = TargetFromProto(local);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Type(), target::TargetType::Local);
  EXPECT_TRUE(TargetToProto(*t)->has_local_config());
  EXPECT_FALSE(TargetToProto(nullptr).has_value());

  // An SSH target without hops still travels, as strict.
  auto none = TargetToProto(std::make_shared<target::SSHTarget>());
  EXPECT_EQ(none->ssh_config().hosts_size(), 0);
  EXPECT_EQ(none->ssh_config().host_key_policy(), quarv::SSH_HOST_KEY_POLICY_REJECT_IF_MISSING);

  // The JSON form of a received target.
  quarv::Target ssh;
  ssh.mutable_ssh_config()->add_hosts()->set_host("h");
  auto j = JSONTargetFromProto(&ssh);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->ToJSON()["type"], "ssh");
  EXPECT_EQ(j->ToJSON()["value"]["jumps"][0]["host_key_policy"], "strict");
}

TEST(TargetConversion, ConnectErrorsKeepTheCatalogueMessage) {
  EXPECT_EQ(SSHConnectErrorToProto(nullptr).status(), quarv::CONNECTION_STATUS_OK);
  EXPECT_FALSE(SSHConnectErrorToProto(nullptr).has_error());
  Error err = message::WithLocale(
      message::WithMetadata(message::Wrap("engine.conductor.ssh.PROMPT_KEY_REJECTED", errors::New("declined")),
                            {{"host", "h1"}}),
      "en-US");
  auto out = SSHConnectErrorToProto(err);
  EXPECT_EQ(out.status(), quarv::CONNECTION_STATUS_ERROR);
  EXPECT_EQ(out.error().schema_version(), 0u);
  Error back = message::ReconstructFromChain(out.error());
  auto m = message::IsMessage(back);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.PROMPT_KEY_REJECTED");
  EXPECT_EQ(m->GetMetadata().at("host"), "h1");
  EXPECT_EQ(m->Locale(), "en-US");
}

TEST(LoginConversion, SecretQuestions) {
  conductor::PromptConfig pass;
  pass.SecretType = conductor::SecretType::SecretTypePassphrase;
  pass.Host = "  h  ";
  pass.KeyPath = " /k ";
  pass.JumpIndex = 0;
  pass.TotalJumps = 1;
  pass.CurrentAttempt = 3;
  pass.MaxAttempts = 3;
  auto msg = PromptConfigToProto(pass);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->prompt().type(), auth::TARGET_LOGIN_PROMPT_TYPE_KEYPASSPHRASE);
  EXPECT_EQ(msg->prompt().host(), "h");
  EXPECT_EQ(msg->prompt().key_path(), "/k");
  EXPECT_EQ(msg->prompt().current_attempt(), 3u);
  auto back = ProtoToPromptConfig(&msg->prompt());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->SecretType, conductor::SecretType::SecretTypePassphrase);
  EXPECT_EQ(back->TotalJumps, 1);
  EXPECT_EQ(back->MaxAttempts, 3);

  struct Case {
    std::string name;
    conductor::SecretType type;
    std::string host, key;
    std::string want;
  };
  std::vector<Case> cases = {
      {"password without host", conductor::SecretType::SecretTypePassword, " ", "/k",
       "missing host for password prompt"},
      {"passphrase without key or host", conductor::SecretType::SecretTypePassphrase, "", "",
       "missing key path for passphrase prompt"},
      {"passphrase without host", conductor::SecretType::SecretTypePassphrase, "", "/k",
       "missing host for passphrase prompt"},
      {"unknown type", static_cast<conductor::SecretType>(7), "h", "/k",
       "unsupported secret type for target login prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conductor::PromptConfig p;
    p.SecretType = c.type;
    p.Host = c.host;
    p.KeyPath = c.key;
    auto r = PromptConfigToProto(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errors::TextOf(r.error()), c.want);
  }
  auth::TargetLoginPrompt unknown;
  unknown.set_host("h");
  EXPECT_EQ(errors::TextOf(ProtoToPromptConfig(&unknown).error()), "unsupported prompt type for target login");
  EXPECT_EQ(errors::TextOf(ProtoToPromptConfig(nullptr).error()), "missing prompt");
}

TEST(LoginConversion, HostKeyQuestions) {
  EXPECT_TRUE(trimStrings({" ", "\t"}).empty());
  EXPECT_EQ(trimStrings({" a ", "", "b"}), (std::vector<std::string>{"a", "b"}));

  conductor::HostKeyPromptConfig c;
  c.Host = " host ";
  c.HostKeyType = "";
  c.HostKeyFingerprint = " SHA256:abc ";
  c.KnownAs = {" ", "  "};
  auto msg = HostKeyPromptConfigToProto(c);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->host(), "host");
  EXPECT_EQ(msg->host_key_fingerprint(), "SHA256:abc");
  EXPECT_EQ(msg->known_as_size(), 0);
  auto back = ProtoToHostKeyPromptConfig(&*msg);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Host, "host");

  c.Host = "";
  EXPECT_EQ(errors::TextOf(HostKeyPromptConfigToProto(c).error()), "missing host for host key fingerprint prompt");
  c.Host = "h";
  c.HostKeyFingerprint = " ";
  EXPECT_EQ(errors::TextOf(HostKeyPromptConfigToProto(c).error()),
            "missing fingerprint for host key fingerprint prompt");
  EXPECT_EQ(errors::TextOf(ProtoToHostKeyPromptConfig(nullptr).error()), "missing host key fingerprint prompt");
}

}  // namespace
}  // namespace lumetra::grpcserver
