#include "quarv-engine/recipeparser/runcommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetra::recipeparser {
namespace {

using ::testing::HasSubstr;

class RunCommand : public ::testing::Test {
 protected:
  Result<std::shared_ptr<conductor::RunCommandSpecificType>> Parse(const std::string& object) {
    auto v = interp_.RunScript("(" + object + ")", "t");
    EXPECT_TRUE(v.ok());
    return ParseRunCommand(*v);
  }
  scriptutils::Interpreter interp_;
};

TEST_F(RunCommand, DecodesExecAndPython) {
  auto exec = Parse(R"({type: "exec", cmd: "ls"})");
  ASSERT_TRUE(exec.ok()) << errors::TextOf(exec.error());
  auto* e = dynamic_cast<const conductor::ExecCommand*>(exec->get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Command, "ls");
  EXPECT_FALSE(e->RunAsAdmin);
  EXPECT_EQ((*exec)->Type(), "exec");

  auto py = Parse(R"({type: "python", venv: "env", CMD: "run.py", runAsAdmin: "true"})");
  ASSERT_TRUE(py.ok()) << errors::TextOf(py.error());
  auto* p = dynamic_cast<const conductor::PythonExecCommand*>(py->get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Venv, "env");
  EXPECT_EQ(p->Cmd, "run.py");
  EXPECT_TRUE(p->RunAsAdmin);
}

// The argument-list form keeps every value as one word.
TEST_F(RunCommand, ArgumentListFormQuotesEveryValue) {
  auto exec = Parse(R"js({type: "exec", args: ["printf", "%s|", "a b", "$(id)", "it's", "; rm -rf x"]})js");
  ASSERT_TRUE(exec.ok()) << errors::TextOf(exec.error());
  auto* e = dynamic_cast<const conductor::ExecCommand*>(exec->get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Args, (std::vector<std::string>{"printf", "%s|", "a b", "$(id)", "it's", "; rm -rf x"}));
}

TEST_F(RunCommand, RejectsBadObjects) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({type: "EXEC", cmd: "ls"})", "invalid run command type"},
      {R"({cmd: "ls"})", "has unset fields: type"},
      {R"({type: "exec", cmd: "ls", x: 1})", "has unused fields: x"},
      {R"({type: "python", venv: "env"})", "has unset fields: cmd"},
      {R"({Type: "exec", cmd: "ls"})", "has unused fields: Type"},
      {R"({type: "exec", cmd: "ls", args: ["ls"]})", "exactly one of cmd and args"},
      {R"({type: "exec"})", "exactly one of cmd and args"},
      {R"({type: "exec", args: []})", "exactly one of cmd and args"},
      {R"({type: "exec", args: ["", "x"]})", "starts with the program"},
      {R"({type: "exec", args: "ls -l"})", "args"},
  };
  for (const auto& [object, want] : cases) {
    auto r = Parse(object);
    ASSERT_FALSE(r.ok()) << object;
    EXPECT_THAT(errors::TextOf(r.error()), HasSubstr(want)) << object;
  }
}

}  // namespace
}  // namespace lumetra::recipeparser
