// Checks of the embedded en-US catalogue document as a whole.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"

namespace lumetra::message {
namespace {

namespace fs = std::filesystem;

// Pins the size of the catalogue in three ways that must agree: the severities, 601 + 21 + 63, and
// the six areas each add up to 685. Adding or removing an entry means changing the total, one
// severity and one area.
TEST(Catalog, SizeBySeverityAndArea) {
  auto keys = CatalogKeys();
  EXPECT_EQ(keys.size(), 685u);
  std::map<std::string, int> by_severity, by_area;
  for (const auto& k : keys) {
    auto entry = Lookup(*New(k));
    ASSERT_TRUE(entry.has_value()) << k;
    by_severity[entry->Severity]++;
    // The area is the part before the first dot, so "cli.cmd.validation.FLAG_REQUIRES_FLAG" counts
    // under "cli".
    by_area[k.substr(0, k.find('.'))]++;
    // Informational entries carry a message alone; an explanation or advice on one fails here.
    if (entry->Severity == "Info") {
      EXPECT_TRUE(entry->Explanation.empty() && entry->Advice.empty()) << k;
    }
    EXPECT_FALSE(entry->Message.empty()) << k;
  }
  EXPECT_EQ(by_severity, (std::map<std::string, int>{{"Error", 601}, {"Warning", 21}, {"Info", 63}}));
  EXPECT_EQ(by_area, (std::map<std::string, int>{{"cli", 127},
                                                 {"agent", 34},
                                                 {"engine", 373},
                                                 {"common", 4},
                                                 {"recipes", 19},
                                                 {"tool_integrations", 128}}));
  EXPECT_FALSE(CodeExists("metadata"));
  EXPECT_FALSE(CodeExists(kLookupFailedCode));  // built in, not part of the document
}

TEST(Catalog, ExactTextsThatCallersRelyOn) {
  auto requires_flag = Lookup(*New("cli.cmd.validation.FLAG_REQUIRES_FLAG"));
  ASSERT_TRUE(requires_flag);
  EXPECT_EQ(requires_flag->Explanation, "You must provide these flags together,");

  auto readiness = LookupMessage(WithMetadata(New("engine.recipeparser.js_recipe_stage.READINESS_MESSAGE"),
                                              {{"message", "CPU not supported"}}))
                       .first;
  // The labels for explanation and advice are printed even though both are empty for this entry.
  EXPECT_EQ(readiness.String(),
            "[Error]: CPU not supported\n[Explanation]: \n[Advice]: \n[Code]: "
            "engine.recipeparser.js_recipe_stage.READINESS_MESSAGE");

  auto cancelled = Lookup(*New("engine.common.USER_CANCELED"));
  EXPECT_EQ(cancelled->Severity, "Info");
  auto remap = LookupMessage(WithMetadata(New("engine.path_remap.PATH_TRAVERSAL"),
                                          {{"remappedPath", "/a/../b"}, {"pathComponent", "../b"}}))
                   .first;
  // Metadata supplies just the two paths, yet the product name appears as words too: the product
  // terms are filled in without the caller's help.
  EXPECT_EQ(remap.Explanation,
            "Orvane Lumetra cannot remap to `/a/../b` because the matched path portion `../b` contains `..` path "
            "traversal.");
}

TEST(Catalog, PlaceholdersAreWellFormed) {
  // Every "{...}" in a text is a plain ASCII name or one of the two product terms.
  const std::regex brace(R"(\{([^{}]*)\})");
  for (const auto& k : CatalogKeys()) {
    auto e = *Lookup(*New(k));
    for (const std::string* text : {&e.Message, &e.Explanation, &e.Advice}) {
      for (std::sregex_iterator it(text->begin(), text->end(), brace), end; it != end; ++it) {
        std::string name = (*it)[1];
        // The two terms contain '$' and '_', which the plain rule rejects, so they are allowed by
        // name. Otherwise "{path2}" passes while "{my_path}" and the empty "{}" fail.
        bool term = name == "$PRODUCT_FULL_NAME" || name == "$MCP_SERVER_NAME";
        bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
        EXPECT_TRUE(term || plain) << k << ": {" << name << "}";
      }
    }
  }
}

// A key in the code that the catalogue lacks would only show up as the
// "issue finding this message" text in front of a user; catch it here.
TEST(Catalog, EveryKeyUsedInSourceExists) {
  const fs::path root = LUMETRA_SOURCE_DIR;
  // Matches a whole quoted literal that starts with a known area and ends in an upper-case
  // segment, such as "common.UNKNOWN_ERROR". A key put together at run time is not seen. The areas
  // are the same six that the size test counts, so a new area has to be added here as well.
  const std::regex key_literal(
      R"re(["'`]((?:cli|agent|engine|common|recipes|tool_integrations)(?:\.[A-Za-z0-9_]+)*\.[A-Z][A-Z0-9_]*)["'`])re");
  const std::set<std::string> skip_dirs = {".git", "build", ".deps", "node_modules"};
  const std::set<std::string> exts = {".cpp", ".cc", ".h", ".hpp", ".js", ".mjs", ".ts"};
  // A set, so a key used several times in one file is reported once, and in sorted order.
  std::set<std::string> missing;
  size_t files = 0, keys = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    if (it->is_directory() && skip_dirs.count(p.filename().string())) {
      // Needed besides the continue, which alone would skip the folder's own entry but still walk
      // into it.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !exts.count(p.extension().string())) continue;
    const std::string name = p.filename().string();
    if (name.find("_test.") != std::string::npos) continue;  // tests use unknown keys on purpose
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    ++files;
    for (std::sregex_iterator m(text.begin(), text.end(), key_literal), end; m != end; ++m) {
      std::string key = (*m)[1];
      ++keys;
      // Used in the source but absent from the document, as the size test asserts, so CodeExists
      // would report it as missing.
      if (key == kLookupFailedCode) continue;
      if (!CodeExists(key)) missing.insert(fs::relative(p, root).string() + ": " + key);
    }
  }
  // With a wrong root folder or a pattern that matches nothing, no key could be missing and the
  // test would pass without checking anything. These two counts prevent that.
  EXPECT_GT(files, 0u);
  EXPECT_GT(keys, 0u);
  for (const auto& m : missing) ADD_FAILURE() << "catalogue key not found: " << m;
}

}  // namespace
}  // namespace lumetra::message
