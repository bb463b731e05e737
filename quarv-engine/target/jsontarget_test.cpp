#include "quarv-engine/target/jsontarget.h"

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

Result<JSONTarget> Read(const std::string& text) {
  auto parsed = util::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  JSONTarget t;
  if (auto err = t.UnmarshalJSONValue(*parsed)) return err;
  return t;
}

TargetPtr Engine(const JSONTarget& t) {
  auto e = EngineTargetFromJSON(t.Value);
  EXPECT_TRUE(e.ok()) << errors::TextOf(e.error());
  return e.ok() ? *e : nullptr;
}

TEST(TargetJSONForm, ReadsAndWritesBack) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      // the legacy single-host form becomes one strict key hop
      {R"({"host":"h","port":2222,"user":"u","key":"/k"})",
       R"({"type":"ssh","value":{"jumps":[{"host":"h","port":2222,"username":"u","private_key_filename":"/k","host_key_policy":"strict","authentication_method":"key"}]}})"},
      {R"({"type":"","HOST":"box"})",
       R"({"type":"ssh","value":{"jumps":[{"host":"box","port":0,"username":"","private_key_filename":"","host_key_policy":"strict","authentication_method":"key"}]}})"},
      // unknown policy and method texts, a missing policy, keys in any case
      {R"({"type":"ssh","value":{"jumps":[{"host":"a","port":22,"host_key_policy":"sometimes","authentication_method":"token"},{"HOST":"b","Port":1}]}})",
       R"({"type":"ssh","value":{"jumps":[{"host":"a","port":22,"username":"","private_key_filename":"","host_key_policy":"strict","authentication_method":"key"},{"host":"b","port":1,"username":"","private_key_filename":"","host_key_policy":"strict","authentication_method":"key"}]}})"},
      // policy names are exact: "Ignore" is no "ignore"
      {R"({"type":"ssh","value":{"jumps":[{"host":"a","host_key_policy":"Ignore","authentication_method":"Password"}]}})",
       R"({"type":"ssh","value":{"jumps":[{"host":"a","port":0,"username":"","private_key_filename":"","host_key_policy":"strict","authentication_method":"key"}]}})"},
      {R"({"type":"ssh","value":{"jumps":[{"host":"a","host_key_policy":"accept-new","authentication_method":"password"},{"host":"b","host_key_policy":"ignore"},{"host":"c","host_key_policy":"ask"}]}})",
       R"({"type":"ssh","value":{"jumps":[{"host":"a","port":0,"username":"","private_key_filename":"","host_key_policy":"accept-new","authentication_method":"password"},{"host":"b","port":0,"username":"","private_key_filename":"","host_key_policy":"ignore","authentication_method":"key"},{"host":"c","port":0,"username":"","private_key_filename":"","host_key_policy":"ask","authentication_method":"key"}]}})"},
      // a repeated key: the later value wins
      {R"({"type":"android","value":{"serial_number":"a","serial_number":"b"}})",
       R"({"type":"android","value":{"serial_number":"b"}})"},
      {R"({"type":"ssh"})", R"({"type":"ssh","value":{"jumps":null}})"},
      {R"({"type":"ssh","value":{"jumps":[]}})", R"({"type":"ssh","value":{"jumps":null}})"},
      {R"({"type":"android"})", R"({"type":"android","value":{"serial_number":""}})"},
      {R"({"type":"android","value":{"serial_number":"s1","last_known_adb_address":"1.2.3.4:5555","extra":1}})",
       R"({"type":"android","value":{"serial_number":"s1","last_known_adb_address":"1.2.3.4:5555"}})"},
      {R"({"type":"android","value":{"serial_number":"s1","device_ip_address":""}})",
       R"({"type":"android","value":{"serial_number":"s1","device_ip_address":""}})"},
      {R"({"type":"local","value":{}})", R"({"type":"local","value":{}})"},
      {R"({"type":"local"})", R"({"type":"local","value":{}})"},
      // characters a web page would take for markup are escaped
      {R"({"type":"android","value":{"serial_number":"<a&b>"}})",
       R"({"type":"android","value":{"serial_number":"\u003ca\u0026b\u003e"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Read(c.in);
    ASSERT_TRUE(t.ok()) << errors::TextOf(t.error());
    EXPECT_EQ(Write(*t), c.out);
    // The engine form carries exactly what the JSON form holds.
    auto back = JSONTargetFromEngine(Engine(*t));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(Write(JSONTarget{*back}), c.out);
  }
}

TEST(TargetJSONForm, ReadingFailures) {
  struct Case {
    std::string in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"type":"SSH","value":{}})", "unrecognized target type: 'SSH'"},
      {R"({"type":"serial"})", "unrecognized target type: 'serial'"},
      {R"({"type":"ssh","value":{"jumps":[{"host":"a","host_key_policy":1}]}})", "host_key_policy"},
      {R"({"type":"ssh","value":{"jumps":[{"host":"a","authentication_method":true}]}})", "authentication_method"},
      {R"({"type":"ssh","value":{"jumps":"a"}})", "jumps"},
      {R"({"type":"ssh","value":{"jumps":[{"port":3000000000}]}})", "port"},
      {R"({"type":"local","value":[]})", "value"},
      {R"({"type":7})", "type"},
      {R"([1])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Read(c.in);
    ASSERT_FALSE(t.ok());
    EXPECT_THAT(t.error()->Text(), HasSubstr(c.err));
  }
}

TEST(TargetJSONForm, NoTarget) {
  JSONTarget none;
  EXPECT_TRUE(none.Empty());
  EXPECT_EQ(Write(none), R"({"type":"","value":null})");
  auto t = Read("null");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->Empty());
}

// A target kind the conversions do not know.
class OtherTarget final : public Target {
 public:
  std::string DisplayHost() const override { return ""; }
  Result<std::string> GetUserDataDirectoryName() const override { return std::string(); }
  std::string String() const override { return ""; }
  Error Validate(const std::string&) const override { return nullptr; }
  TargetType Type() const override { return TargetType::SSH; }
  bool Equals(const Target&) const override { return false; }
};

class OtherRecord final : public JSONSpecificTarget {
 public:
  std::string Type() const override { return "ssh"; }
  util::OrderedJSON ToJSON() const override { return util::OrderedJSON::object(); }
};

TEST(TargetConversions, UnknownKindsFail) {
  auto none = JSONTargetFromEngine(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error()->Text(), "unknown target type <nil>");
  auto other = JSONTargetFromEngine(std::make_shared<OtherTarget>());
  ASSERT_FALSE(other.ok());
  EXPECT_THAT(other.error()->Text(), HasSubstr("unknown target type "));
  EXPECT_THAT(other.error()->Text(), HasSubstr("OtherTarget"));

  auto nil_record = EngineTargetFromJSON(nullptr);
  ASSERT_FALSE(nil_record.ok());
  EXPECT_EQ(nil_record.error()->Text(), "unknown target type: nil");
  auto other_record = EngineTargetFromJSON(std::make_shared<OtherRecord>());
  ASSERT_FALSE(other_record.ok());
  EXPECT_THAT(other_record.error()->Text(), HasSubstr("unknown target type: "));
  EXPECT_THAT(other_record.error()->Text(), HasSubstr("OtherRecord"));
}

TEST(TargetConversions, FieldByFieldWithoutDefaults) {
  SSHHostConfig hop{"h", 0, "", "/k", HostKeyPolicy::Ask, SSHAuthMethod::Password};
  auto record = JSONTargetFromEngine(std::make_shared<SSHTarget>(std::vector<SSHHostConfig>{hop}));
  ASSERT_TRUE(record.ok());
  auto back = EngineTargetFromJSON(*record);
  ASSERT_TRUE(back.ok());
  const auto* ssh = dynamic_cast<const SSHTarget*>(back->get());
  ASSERT_NE(ssh, nullptr);
  ASSERT_EQ(ssh->Jumps.size(), 1u);
  EXPECT_EQ(ssh->Jumps[0], hop) << "port 0 and an empty user stay as they were";

  auto android = std::make_shared<AndroidTarget>("s", std::string(""), std::nullopt);
  auto arecord = JSONTargetFromEngine(android);
  ASSERT_TRUE(arecord.ok());
  auto aback = EngineTargetFromJSON(*arecord);
  ASSERT_TRUE(aback.ok());
  EXPECT_TRUE((*aback)->Equals(*android));
  EXPECT_EQ(Write(JSONTarget{*arecord}), R"({"type":"android","value":{"serial_number":"s","last_known_adb_address":""}})");

  // Values outside the enumerations are written as empty names (and read
  // back as strict and key).
  auto odd = std::make_shared<JSONSSHTarget>();
  odd->Jumps.push_back(JSONSSHHostConfig{"h", 22, "u", "", static_cast<HostKeyPolicy>(9), static_cast<SSHAuthMethod>(5)});
  const std::string written = Write(JSONTarget{odd});
  EXPECT_EQ(written, R"({"type":"ssh","value":{"jumps":[{"host":"h","port":22,"username":"u","private_key_filename":"","host_key_policy":"","authentication_method":""}]}})");
  auto reread = Read(written);
  ASSERT_TRUE(reread.ok());
  const auto* odd_back = dynamic_cast<const JSONSSHTarget*>(reread->Value.get());
  ASSERT_NE(odd_back, nullptr);
  EXPECT_EQ(odd_back->Jumps.at(0).HostKeyPolicy, HostKeyPolicy::Strict);
  EXPECT_EQ(odd_back->Jumps.at(0).AuthMethod, SSHAuthMethod::Key);
}

TEST(TargetTryUnmarshal, NamesJSONAndInvalidDefinitions) {
  struct Case {
    std::string in;
    bool target;       // a target is returned
    bool invalid;      // engine.target.config.INVALID_FORMAT
  };
  const std::vector<Case> cases = {
      {"box", false, false},
      {"{bad", false, false},
      {"", false, false},
      {"  ", false, false},
      {"\"quoted\"", false, false},
      {"42", false, false},
      {"[1]", false, true},
      {"{\"type\":\"SSH\"}", false, true},
      {"{\"type\":\"ssh\",\"value\":{\"jumps\":7}}", false, true},
      {" {\"type\":\"android\",\"value\":{\"serial_number\":\"emulator-5554\"}} ", true, false},
      {"{\"host\":\"h\"}", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = TryUnmarshalJSONTargetString(c.in);
    if (c.invalid) {
      ASSERT_FALSE(r.ok());
      auto m = message::IsMessage(r.error());
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Code(), "engine.target.config.INVALID_FORMAT");
      EXPECT_NE(m->Unwrap(), nullptr) << "the reading error is the cause";
      continue;
    }
    ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
    EXPECT_EQ(*r != nullptr, c.target);
  }
  auto android = TryUnmarshalJSONTargetString("{\"type\":\"android\",\"value\":{\"serial_number\":\"emulator-5554\"}}");
  ASSERT_TRUE(android.ok());
  EXPECT_EQ((*android)->DisplayHost(), "emulator-5554");
}

}  // namespace
}  // namespace lumetra::target
