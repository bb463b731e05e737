// Flags bound to configuration keys of a private store.
#include "quarv-cli/flagbinding/flagbinding.h"

#include <gtest/gtest.h>

#include <memory>

namespace lumetra::flagbinding {
namespace {

// root (persistent --json) > start (own --jobs), with --jobs bound and a
// default of 8 for it.
struct Tree {
  std::unique_ptr<cli::Command> root = std::make_unique<cli::Command>("quvex");
  cli::Command* start;
  configstore::Store store;

  Tree() {
    root->PersistentFlags().Bool("json", "", false, "Request the output in JSON format.");
    auto s = std::make_unique<cli::Command>("start");
    s->Flags().Int("jobs", "j", 4, "Parallel jobs.");
    start = root->AddCommand(std::move(s));
    ConfigStoreBindFlag(store, *start, "jobs", false);
    store.SetDefault("jobs", 8);
  }
};

TEST(ConfigBinding, MissingFlagIsNotBound) {
  Tree t;
  ConfigStoreBindFlag(t.store, *t.root, "no-such-flag", true);
  ConfigStoreBindFlag(t.store, *t.root, "json", false);  // persistent, not own
  EXPECT_EQ(t.store.SourceOf("no-such-flag"), configstore::Source::kNone);
  EXPECT_EQ(t.store.SourceOf("json"), configstore::Source::kNone);
}

TEST(ConfigBinding, BoundFlagWinsOnlyWhenGiven) {
  Tree t;
  EXPECT_EQ(*t.store.GetInt("jobs"), 8);
  ASSERT_TRUE(t.start->ParseFlags({"-j", "3"}).ok());
  EXPECT_EQ(*t.store.GetInt("jobs"), 3);
  EXPECT_EQ(t.store.SourceOf("jobs"), configstore::Source::kFlag);
}

}  // namespace
}  // namespace lumetra::flagbinding
