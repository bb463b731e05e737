// Source files read through `render query` of the real program: a run
// whose symbols and source mapping a recipe retrieved, rendered with
// `run invoke-render` by the symbols and source attribution renderers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <nlohmann/json.hpp>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/daemontest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/testsupport/net.h"

namespace {

using ::testing::HasSubstr;
using lumetra::clitest::Output;

class SourceContentCmd : public lumetra::clitest::LocalDaemonTest {
 protected:
  SourceContentCmd() : LocalDaemonTest(QUVEX_BINARY, "source-content-cmd") {}

  void SetUp() override {
    LocalDaemonTest::SetUp();
    const std::string host = dir_.Join("host sources");
    dir_.Write("host sources/hello.c", "int main(void) { return 42; }\n");
    dir_.Write("captured/symbols.json",
               R"([{"id":1,"name":"main","image_id":3,"image_name":"hello","source_line_info":)"
               R"({"source_file_id":1,"source_file_path":"/build/src/hello.c","first_source_line":1,"last_source_line":1}}])");
    dir_.Write("captured/source-code.json", nlohmann::json{{"paths", {host}}}.dump());
    const std::string captured = dir_.Join("captured");
    dir_.Write("home/.local/share/quvexd/extensions/fx/recipes/sources.js",
               "var recipe = {\n"
               "  Name: \"sources\", Title: \"sources\", Version: \"1.0.0\", api_version: \"1.0\", Description: \"\",\n"
               "  Parameters: [],\n"
               "  RunStages: [{Name: \"Collecting\", Description: \"\", Exec: function (api) {\n"
               "    api.retrieveFile({targetPath: " + nlohmann::json(captured + "/symbols.json").dump() +
                   ", destRelativePath: \"tool/drevik/0/output/symbols.json\", "
                   "componentType: {name: \"cr-collect-symbols\", version: \"1.1\"}});\n"
               "    api.retrieveFile({targetPath: " + nlohmann::json(captured + "/source-code.json").dump() +
                   ", destRelativePath: \"source-code.json\", componentType: {name: \"source-code\", version: \"1.0\"}});\n"
               "  }}],\n"
               "  ReadyStages: [], RenderStages: [],\n"
               "};\n");
  }
};

TEST_F(SourceContentCmd, HostFileTextThroughRenderQuery) {
  Output r = Run({"--json", "recipe", "run", "sources", "--system-wide", "--deploy-tools"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  auto j = nlohmann::json::parse(last, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  const std::string run = j["data"]["run_id"].value("value", "");
  ASSERT_FALSE(run.empty()) << r.out;

  Output invoked = Run({"run", "invoke-render", run, "--renderer=CorlithVavuzizSymbols={}",
                        R"(--renderer=SourceCodeAttribution={"data_source":{"tables":{"source_files":[{"name":"source_files"}]}}})"});
  ASSERT_EQ(invoked.code, 0) << invoked.out << invoked.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(invoked.out, m, std::regex("\\bs[0-9]+_[0-9a-f]{12}\\b"))) << invoked.out;
  const std::string sid = m.str();

  Output content = Run({"render", "query", sid, "SELECT * FROM load_source_contents('" + run + "', [1])"});
  ASSERT_EQ(content.code, 0) << content.out << content.err;
  EXPECT_THAT(content.out, HasSubstr("int main(void) { return 42; }"));

  // Another path under the recorded id is refused.
  Output direct = Run({"render", "query", sid, "SELECT load_source_content_udf_" + sid + "(1, '" +
                                                   dir_.Join("captured/symbols.json") + "', '/build/src/hello.c', '" +
                                                   run + "')"});
  EXPECT_EQ(direct.code, 1);
  EXPECT_THAT(direct.out + direct.err, HasSubstr("engine.render.source_content.INVALID_SOURCE_VALUE"));
  EXPECT_THAT(direct.out + direct.err, ::testing::Not(HasSubstr("source_line_info")));
}

}  // namespace
