/*
 * Checks the rows built from a small command tree and store, and the text of the list and table
 * forms. The row tests build a fresh Tree, pass its root and store to BuildConfigTable and compare
 * the cells; the others hand made-up rows straight to the renderers, so they need no commands or
 * store. Two box drawings are compared whole, which fixes borders, padding and wrapping at once,
 * while the wide table is checked by its line count, width and a few pieces of text.
 */
#include "quarv-cli/cmd/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/flagbinding/flagbinding.h"

namespace lumetra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using flagbinding::ConfigStoreBindFlag;

std::string Text(const configstore::Value& v) { return v.is_null() ? "<none>" : configstore::ValueText(v); }

// root (persistent --json, --server-port) > daemon > start (local --jobs,
// --log-file); also a later command with its own --jobs flag.
struct Tree {
  std::unique_ptr<cli::Command> root = std::make_unique<cli::Command>("quvex");
  // Not owned: it points into the tree below `root` and stays valid while that lives, as moving a
  // unique_ptr does not move the command.
  cli::Command* start;
  configstore::Store store;

  Tree() {
    root->PersistentFlags().Bool("json", "", false, "Request the output in JSON format.");
    root->PersistentFlags().Int("server-port", "p", 0, "The gRPC port.");
    auto daemon = std::make_unique<cli::Command>("daemon");
    auto s = std::make_unique<cli::Command>("start");
    s->Flags().Int("jobs", "j", 4, "Parallel jobs.");
    s->Flags().String("log-file", "", "stdout", "Log destination.");
    start = daemon->AddCommand(std::move(s));
    root->AddCommand(std::move(daemon));
    auto z = std::make_unique<cli::Command>("zzz");
    z->Flags().Int("jobs", "", 1, "Other jobs.");
    root->AddCommand(std::move(z));
    // The last argument is true for root's persistent flags and false for start's local one.
    // `log-file` is not bound here, yet its row gets a command, since rows match flags by name
    // alone.
    ConfigStoreBindFlag(store, *root, "json", true);
    ConfigStoreBindFlag(store, *root, "server-port", true);
    ConfigStoreBindFlag(store, *start, "jobs", false);
    store.SetDefault("server-port", 0);
    // Differs from both --jobs defaults (4 and 1), so the test can tell that the value shown is
    // this one.
    store.SetDefault("jobs", 8);
    store.SetDefault("log-file", "stdout");
    // This key and the next have no flag, so their rows keep a null command.
    store.SetDefault("telemetry-enabled", true);
    store.SetDefault("enable-jfr-capture", true);
  }
};

// The walk is breadth first: `quvex zzz` (second level) names `jobs` before
// `quvex daemon start` (third level) is reached.
TEST(ConfigTable, RowsNameTheFirstCommandWithTheFlagAndSortUnownedKeysLast) {
  Tree t;
  auto rows = BuildConfigTable(*t.root, t.store);
  std::vector<std::string> keys, commands, envs, descriptions;
  for (const auto& r : rows) {
    keys.push_back(Text(r.key));
    commands.push_back(Text(r.command));
    envs.push_back(Text(r.env_var));
    descriptions.push_back(Text(r.description));
  }
  // `quvex <all>` sorts before `quvex daemon start` because `<` comes before `d` in ASCII; within
  // one command the keys decide.
  EXPECT_THAT(keys, ElementsAre("json", "server-port", "log-file", "jobs", "enable-jfr-capture", "telemetry-enabled"));
  EXPECT_THAT(commands,
              ElementsAre("quvex <all>", "quvex <all>", "quvex daemon start", "quvex zzz", "<none>", "<none>"));
  EXPECT_THAT(envs, ElementsAre("QUVEXD_JSON", "QUVEXD_SERVER_PORT", "QUVEXD_LOG_FILE", "QUVEXD_JOBS",
                                "QUVEXD_ENABLE_JFR_CAPTURE", "QUVEXD_TELEMETRY_ENABLED"));
  EXPECT_THAT(descriptions, ElementsAre("Request the output in JSON format.", "The gRPC port.", "Log destination.",
                                        "Other jobs.", "<none>", "<none>"));
  EXPECT_EQ(rows[0].current, configstore::Value(false));  // the flag's default
  EXPECT_EQ(rows[2].current, configstore::Value("<depends on usage>"));
  EXPECT_EQ(rows[3].current, configstore::Value(8));
}

TEST(ConfigTable, CurrentValuesFollowTheStoreAndFileOnlyKeysGetRows) {
  clitest::TempDir dir;
  Tree t;
  // The path in the file replaces the default `stdout`, so it is shown as it is and not as
  // `<depends on usage>`.
  t.store.SetConfigFile(dir.Write("c.yml", "log-file: /tmp/d.log\nmy-own-key: 3\n"));
  ASSERT_EQ(t.store.ReadInConfig(), nullptr);
  auto rows = BuildConfigTable(*t.root, t.store);
  std::map<std::string, ConfigRow> by_key;
  for (const auto& r : rows) by_key[Text(r.key)] = r;
  EXPECT_EQ(by_key["log-file"].current, configstore::Value("/tmp/d.log"));
  ASSERT_TRUE(by_key.count("my-own-key"));
  EXPECT_TRUE(by_key["my-own-key"].command.is_null());
  EXPECT_EQ(by_key["my-own-key"].current, configstore::Value(3));
  // Without a command, `my-own-key` sorts by key between `enable-jfr-capture` and
  // `telemetry-enabled`.
  EXPECT_EQ(Text(rows.back().key), "telemetry-enabled");
}

TEST(ConfigTable, ListForm) {
  std::vector<ConfigRow> rows = {{"quvex <all>", "json", "QUVEXD_JSON", false, "JSON."},
                                 {"\xE2\x80\x94", "k", "QUVEXD_K", 1048576, "\xE2\x80\x94"}};
  std::ostringstream out;
  RenderList(out, rows);
  EXPECT_EQ(out.str(),
            "Command: quvex <all>\nConfig File Variable: json\nEnvironment Variable: QUVEXD_JSON\n"
            "Current Value: false\nDescription: JSON.\n\n"
            "Command: \xE2\x80\x94\nConfig File Variable: k\nEnvironment Variable: QUVEXD_K\n"
            "Current Value: 1048576\nDescription: \xE2\x80\x94\n\n");
}

TEST(BoxTable, DrawsHeadersRowsAndSeparators) {
  // The dash is three bytes but one column, so it is padded with three blanks to the 4 columns of
  // NAME; padding by bytes would shift the border.
  std::string table = RenderBoxTable({"Name", "Value"}, {{"a", "one"}, {"\xE2\x80\x94", "two words"}}, {});
  EXPECT_EQ(table,
            "┌──────┬───────────┐\n"
            "│ NAME │ VALUE     │\n"
            "├──────┼───────────┤\n"
            "│ a    │ one       │\n"
            "├──────┼───────────┤\n"
            "│ —    │ two words │\n"
            "└──────┴───────────┘");
}

TEST(BoxTable, WrapsLongCellsAtSpacesWithinTheLimit) {
  // `gamma delta` is exactly 11 columns and just fits; the 15 letters without a space are cut into
  // 11 and 4.
  std::string table =
      RenderBoxTable({"K", "Description"}, {{"x", "alpha beta gamma delta"}, {"y", "abcdefghijklmno"}}, {0, 11});
  EXPECT_EQ(table,
            "┌───┬─────────────┐\n"
            "│ K │ DESCRIPTION │\n"
            "├───┼─────────────┤\n"
            "│ x │ alpha beta  │\n"
            "│   │ gamma delta │\n"
            "├───┼─────────────┤\n"
            "│ y │ abcdefghijk │\n"
            "│   │ lmno        │\n"
            "└───┴─────────────┘");
}

TEST(ConfigTable, WideValuesWrapInTheRenderedTable) {
  // 63 columns without a space: cut into 40 (`/a/` and 37 letters) and 23.
  std::string long_path = "/a/" + std::string(60, 'p');
  std::vector<ConfigRow> rows = {{"quvex <all>", "data-dir", "QUVEXD_DATA_DIR", long_path,
                                  "A description that is certainly longer than forty-seven characters."}};
  std::ostringstream out;
  RenderTable(out, rows);
  std::istringstream lines(out.str());
  std::string line;
  size_t count = 0;
  std::set<size_t> widths;
  while (std::getline(lines, line)) {
    ++count;
    size_t columns = 0;
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
    widths.insert(columns);
  }
  // Every line equally wide, and no wider than the columns 11, 20 and 20
  // plus the limits 40 and 47, each with two blanks, and six borders.
  ASSERT_EQ(widths.size(), 1u);
  // The bound is 154; the table itself takes 150, since the description breaks after `than` at 43
  // columns and a column is only as wide as its widest piece.
  EXPECT_LE(*widths.begin(), 11u + 20 + 20 + 40 + 47 + 5 * 2 + 6);
  EXPECT_THAT(out.str(), HasSubstr("│ /a/" + std::string(37, 'p') + " │"));
  EXPECT_EQ(count, 6u);  // borders, header, rule and the row on two lines
  EXPECT_THAT(out.str(), HasSubstr("certainly longer than"));
  EXPECT_EQ(out.str().back(), '\n');
}

}  // namespace
}  // namespace lumetra::config
