// Start commands into recipe contexts, workloads and parameter values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/grpcserver/recipeconversion.h"
#include "quarv-engine/packages/packages.h"
#include "quarv-engine/testsupport/messagecheck.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::grpcserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::CauseTextOf;
using testsupport::CodeOf;
using testsupport::MetaOf;

// A recipe directory beside a stand-in executable, so that recipe names
// resolve to paths.
class RecipeCtxConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / fs::path("recipes"));
    std::ofstream(dir_.path() / fs::path("recipes/demo.js")) << "var recipe = {};\n";
    const std::string exe = (dir_.path() / fs::path("quvex")).string();
    packages::testhooks::SetExecutablePath([exe]() -> Result<std::string> { return exe; });
  }
  void TearDown() override { packages::testhooks::SetExecutablePath(nullptr); }

  quarv::RecipeStartCommand Command() const {
    quarv::RecipeStartCommand c;
    c.set_name("demo");
    *c.mutable_target() = *TargetToProto(std::make_shared<target::LocalTarget>());
    return c;
  }

  testsupport::TempDir dir_{"recipe-conversion"};
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(RecipeCtxConversion, RunNames) {
  struct Case {
    std::string name, given;
    std::string code;  // "" = accepted
    std::string stored;
  };
  const std::string astral = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  std::vector<Case> cases = {
      {"blanks around", "  a  ", "", "a"},
      {"empty", "", "", ""},
      {"one dot", ".", "", "."},
      {"two dots", "..", "engine.run.INVALID_NAME", ""},
      {"two dots with blanks", " .. ", "engine.run.INVALID_NAME", ""},
      {"slash", "a/b", "engine.run.INVALID_NAME", ""},
      {"backslash", "a\\b", "engine.run.INVALID_NAME", ""},
      {"100 units", Repeat("x", 100), "", Repeat("x", 100)},
      {"101 units", Repeat("x", 101), "engine.run.INVALID_NAME", ""},
      {"50 astral characters", Repeat(astral, 50), "", Repeat(astral, 50)},
      {"51 astral characters", Repeat(astral, 51), "engine.run.INVALID_NAME", ""},
      {"100 two-byte characters", Repeat("\xC3\xA9", 100), "", Repeat("\xC3\xA9", 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = Command();
    cmd.set_run_name(c.given);
    auto r = RecipeCtxFromProto(cmd);
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
      EXPECT_EQ((*r)->RunName, c.stored);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(CodeOf(r.error()), c.code);
    }
  }
}

TEST_F(RecipeCtxConversion, FieldsOfTheContext) {
  auto cmd = Command();
  cmd.set_group_name("  g  ");
  cmd.set_target_name("here");
  cmd.set_output_directory("/out");
  cmd.set_timeout(7);
  cmd.mutable_host_source_code_paths()->add_paths("/src");
  cmd.set_no_cleanup_working_area(true);
  auto* l = cmd.mutable_workload()->mutable_launch_workload();
  l->set_command("sh -c 'echo hi'");
  (*l->mutable_environment())["A"] = "1";
  l->set_working_dir("/w");
  l->set_use_shell(true);
  auto r = RecipeCtxFromProto(cmd);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  const auto& c = **r;
  EXPECT_EQ(c.GroupName, "  g  ");
  EXPECT_EQ(c.TargetName, "here");
  EXPECT_EQ(c.OutputDir, "/out");
  EXPECT_EQ(c.Timeout.count(), 7);
  ASSERT_TRUE(c.SourceCodePaths.Paths.has_value());
  EXPECT_EQ(*c.SourceCodePaths.Paths, std::vector<std::string>{"/src"});
  EXPECT_TRUE(c.NoCleanupWorkingArea);
  EXPECT_EQ(c.Metadata.Name, "demo");
  EXPECT_EQ(c.Metadata.Version, "");
  EXPECT_EQ(fs::path(c.RecipePath).filename(), "demo.js");
  ASSERT_NE(c.Target, nullptr);
  EXPECT_EQ(c.Target->Type(), target::TargetType::Local);
  const auto* w = dynamic_cast<const tool::WorkloadLaunch*>(c.OrigWorkload.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->RawCommand, "sh -c 'echo hi'");
  EXPECT_EQ(w->Command, (std::vector<std::string>{"sh", "-c", "echo hi"}));
  EXPECT_EQ(w->Environment.at("A"), "1");
  EXPECT_EQ(w->WorkingDir, "/w");
  EXPECT_TRUE(w->UseShell);

  // Without source paths, time-out and clean-up choice.
  auto bare = RecipeCtxFromProto(Command());
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE((*bare)->SourceCodePaths.Paths.has_value());
  EXPECT_EQ((*bare)->Timeout.count(), 0);
  EXPECT_EQ((*bare)->OrigWorkload, nullptr);
}

TEST_F(RecipeCtxConversion, FailuresInOrder) {
  {
    SCOPED_TRACE("a bad workload is reported before a bad run name");
    auto cmd = Command();
    cmd.set_run_name("..");
    cmd.mutable_workload()->mutable_launch_workload()->set_command("   ");
    EXPECT_EQ(CodeOf(RecipeCtxFromProto(cmd).error()), "engine.recipe.WORKLOAD_COMMAND_EMPTY");
  }
  {
    SCOPED_TRACE("no target");
    auto cmd = Command();
    cmd.clear_target();
    auto r = RecipeCtxFromProto(cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), "common.UNKNOWN_ERROR");
    EXPECT_NE(CauseTextOf(r.error()), "(no cause)");
  }
}

TEST(RecipeWorkloadConversion, VariantsAndChecks) {
  struct Case {
    std::string name;
    std::function<void(quarv::RecipeWorkload&)> fill;
    std::string code;  // of the conversion or the check; "" = passes
    tool::WorkloadType type = -1;
  };
  std::vector<Case> cases = {
      {"launch of blanks", [](auto& w) { w.mutable_launch_workload()->set_command(" \t "); },
       "engine.recipe.WORKLOAD_COMMAND_EMPTY"},
      {"launch", [](auto& w) { w.mutable_launch_workload()->set_command("ls"); }, "", tool::kWorkloadLaunch},
      {"attach", [](auto& w) { w.mutable_attach_workload()->set_pid(42); }, "", tool::kWorkloadAttach},
      {"attach without pid", [](auto& w) { w.mutable_attach_workload(); }, "engine.recipe.WORKLOAD_TYPE_UNKNOWN"},
      {"system-wide", [](auto& w) { w.mutable_system_wide_workload(); }, "", tool::kWorkloadSystemWide},
      {"android", [](auto& w) {
         auto* a = w.mutable_android_launch_workload();
         a->set_package_name(" p ");
         a->set_activity_name(" a ");
         a->set_activity_arguments(" -x ");
       }, "", tool::kWorkloadAndroidLaunch},
      {"android package of blanks", [](auto& w) {
         auto* a = w.mutable_android_launch_workload();
         a->set_package_name("   ");
         a->set_activity_name("a");
       }, "engine.recipe.WORKLOAD_COMMAND_EMPTY"},
      {"android without activity", [](auto& w) {
         w.mutable_android_launch_workload()->set_package_name("p");
       }, "engine.recipe.WORKLOAD_COMMAND_EMPTY"},
      {"no variant", [](auto&) {}, "engine.recipe.WORKLOAD_TYPE_UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarv::RecipeWorkload msg;
    c.fill(msg);
    auto w = RecipeWorkloadFromProto(&msg);
    Error err = w.ok() ? validateRecipeWorkload(w->get(), "demo") : w.error();
    EXPECT_EQ(CodeOf(err), c.code);
    if (c.code == "engine.recipe.WORKLOAD_COMMAND_EMPTY") { EXPECT_EQ(MetaOf(err, "recipe"), "demo"); }
    if (!c.code.empty()) continue;
    ASSERT_TRUE(w.ok());
    EXPECT_EQ((*w)->Type(), c.type);
    if (const auto* a = dynamic_cast<const tool::WorkloadAndroidLaunch*>(w->get())) {
      EXPECT_EQ(a->PackageName, "p");
      EXPECT_EQ(a->ActivityName, "a");
      EXPECT_EQ(a->ActivityArguments, " -x ");
    }
    if (const auto* a = dynamic_cast<const tool::WorkloadAttach*>(w->get())) { EXPECT_EQ(a->PID, 42); }
  }
  auto none = RecipeWorkloadFromProto(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(validateRecipeWorkload(nullptr, "demo"), nullptr);
}

google::protobuf::Value Num(double d) {
  google::protobuf::Value v;
  v.set_number_value(d);
  return v;
}
google::protobuf::Value Str(const std::string& s) {
  google::protobuf::Value v;
  v.set_string_value(s);
  return v;
}
google::protobuf::Value Null() {
  google::protobuf::Value v;
  v.set_null_value(google::protobuf::NULL_VALUE);
  return v;
}
google::protobuf::Value List(std::vector<google::protobuf::Value> items) {
  google::protobuf::Value v;
  for (auto& i : items) *v.mutable_list_value()->add_values() = i;
  return v;
}
google::protobuf::Value Struct() {
  google::protobuf::Value v;
  (*v.mutable_struct_value()->mutable_fields())["k"] = Num(1);
  return v;
}

TEST(ParameterValueConversion, ProtoToAny) {
  using scriptutils::Value;
  auto r = ProtoToAny(List({Num(1), Str("a"), Null(), List({Num(2)})}));
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(*r, Value(scriptutils::ValueList{Value(1.0), Value("a"), Value(), Value(scriptutils::ValueList{2.0})}));
  EXPECT_EQ((*r).AsList()[0].kind(), Value::Kind::Double);

  google::protobuf::Value b;
  b.set_bool_value(true);
  EXPECT_EQ(*ProtoToAny(b), Value(true));
  EXPECT_TRUE(ProtoToAny(nullptr)->IsAbsent());

  // An object is a map of its members.
  auto object = ProtoToAny(List({Struct()}));
  ASSERT_TRUE(object.ok()) << errors::TextOf(object.error());
  EXPECT_EQ(object->AsList()[0].kind(), Value::Kind::Map);

  auto bad = ProtoToAny(List({Num(1), google::protobuf::Value()}));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(errors::TextOf(bad.error()), StartsWith("unsupported list item type at 1: "));
  EXPECT_THAT(errors::TextOf(bad.error()), HasSubstr("unsupported structpb.Value kind"));
  auto kindless = ProtoToAny(google::protobuf::Value());
  ASSERT_FALSE(kindless.ok());
  EXPECT_EQ(errors::TextOf(kindless.error()), "unsupported structpb.Value kind: <nil>");
}

TEST(ParameterValueConversion, ProtoMapToAnyMap) {
  google::protobuf::Map<std::string, google::protobuf::Value> in;
  in["n"] = Num(5);
  in["s"] = Str("x");
  auto ok = ProtoMapToAnyMap(in);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at("n"), scriptutils::Value(5.0));
  EXPECT_EQ(ok->at("s"), scriptutils::Value("x"));
  EXPECT_TRUE(ProtoMapToAnyMap({})->empty());

  // An object is a map, for the parameter checks to refuse by name.
  google::protobuf::Map<std::string, google::protobuf::Value> object;
  object["o"] = Struct();
  auto converted = ProtoMapToAnyMap(object);
  ASSERT_TRUE(converted.ok()) << errors::TextOf(converted.error());
  EXPECT_EQ(converted->at("o"), scriptutils::Value(scriptutils::ValueMap{{"k", scriptutils::Value(1.0)}}));

  google::protobuf::Map<std::string, google::protobuf::Value> bad;
  bad["p"] = google::protobuf::Value();
  auto r = ProtoMapToAnyMap(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "common.UNKNOWN_ERROR");
  EXPECT_THAT(CauseTextOf(r.error()), StartsWith("error converting value at key \"p\": "));
}

TEST(ParameterValueConversion, AnyToProto) {
  using scriptutils::Value;
  auto five = AnyToProto(Value(int64_t{5}));
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->kind_case(), google::protobuf::Value::kNumberValue);
  EXPECT_EQ(five->number_value(), 5.0);

  auto list = AnyToProto(Value(scriptutils::ValueList{Value(1.5), Value("a")}));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->list_value().values_size(), 2);
  EXPECT_EQ(list->list_value().values(0).number_value(), 1.5);
  EXPECT_EQ(list->list_value().values(1).string_value(), "a");

  EXPECT_EQ(AnyToProto(Value())->kind_case(), google::protobuf::Value::kNullValue);
  EXPECT_EQ(AnyToProto(Value(true))->bool_value(), true);

  auto boolFirst = AnyToProto(Value(scriptutils::ValueList{Value(true), Value("a")}));
  ASSERT_FALSE(boolFirst.ok());
  EXPECT_THAT(errors::TextOf(boolFirst.error()),
              StartsWith("unsupported list item type at 0, expected string or number, got "));
  auto absentSecond = AnyToProto(Value(scriptutils::ValueList{Value("a"), Value()}));
  ASSERT_FALSE(absentSecond.ok());
  EXPECT_EQ(errors::TextOf(absentSecond.error()),
            "unsupported list item type at 1, expected string or number, got nil");
  auto map = AnyToProto(Value(scriptutils::ValueMap{{"k", Value(1.0)}}));
  ASSERT_FALSE(map.ok());
  EXPECT_THAT(errors::TextOf(map.error()), StartsWith("unsupported type "));
  EXPECT_THAT(errors::TextOf(map.error()), HasSubstr(" for conversion to proto"));
}

TEST(ParameterValueConversion, ToStringMap) {
  using scriptutils::Value;
  auto out = toStringMap({{"f", Value(1.5)},
                          {"b", Value(true)},
                          {"s", Value("x")},
                          {"m", Value(2000000.0)},
                          {"i", Value(int64_t{42})},
                          {"l", Value(scriptutils::ValueList{Value("a"), Value("b")})},
                          {"n", Value()}});
  EXPECT_EQ(out["f"], "1.5");
  EXPECT_EQ(out["b"], "true");
  EXPECT_EQ(out["s"], "x");
  EXPECT_EQ(out["m"], "2e+06");
  EXPECT_EQ(out["i"], "42");
  EXPECT_EQ(out["l"], "[a b]");
  EXPECT_EQ(out["n"], "<nil>");
  EXPECT_TRUE(toStringMap({}).empty());
}

}  // namespace
}  // namespace lumetra::grpcserver
