/*
 * Pins the embedded product names and the decoder's handling of unknown, missing and malformed
 * members. Changing a name in the embedded document means changing the expected values here.
 */
#include "quarv-engine/terminology/terminology.h"

#include <cctype>

#include <gtest/gtest.h>

namespace lumetra::terminology {
namespace {

TEST(Terminology, EmbeddedTerms) {
  EXPECT_EQ(GetProductFullName(), "Orvane Lumetra");
  EXPECT_EQ(GetProductBinaryName(), "quvex");
  EXPECT_EQ(GetAgentBinaryName(), "quvex-agent");
  EXPECT_EQ(GetDaemonDirName(), "quvexd");
  EXPECT_EQ(GetMCPServerName(), "orvane-lumetra");
  std::string upper = GetDaemonDirName();
  // The cast matters because `toupper` is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The prefix must be the daemon directory name in capitals, so the two change together.
  EXPECT_EQ(GetEnvVarPrefix(), upper);
}

TEST(Terminology, EmbeddedDocumentIsPrettyPrintedInOrder) {
  std::string doc(EmbeddedDocument());
  // Position 0 means the document starts with this exact text, indentation included.
  EXPECT_EQ(doc.find("{\n  \"PRODUCT_FULL_NAME\": \"Orvane Lumetra\",\n  \"PRODUCT_BINARY_NAME\""), 0u);
  EXPECT_LT(doc.find("ENV_VAR_PREFIX"), doc.find("MCP_SERVER_NAME"));
}

TEST(Terminology, ParseIgnoresUnknownAndLeavesMissingEmpty) {
  auto r = ParseTerms(R"({"PRODUCT_FULL_NAME":"X","EXTRA":"y"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ProductFullName, "X");
  EXPECT_EQ(r->MCPServerName, "");
}

TEST(Terminology, ParseFailuresNameTheFile) {
  for (const char* bad : {"{", "[1,2]", R"({"DAEMON_DIR_NAME": 3})"}) {
    auto r = ParseTerms(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error()->Text().rfind("failed to parse terminology.json file: ", 0), 0u) << r.error()->Text();
  }
}

}  // namespace
}  // namespace lumetra::terminology
