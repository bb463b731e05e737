/*
 * Tests the user message writer against real files in a temporary directory. A small store stands
 * in for the run's recorder, and the written file is read back and parsed line by line after the
 * closer has run. The cases cover the mapping of levels to severities, writes without a successful
 * Open, and several threads sharing one writer.
 */
#include "quarv-engine/run/usermessages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarv-engine/run/test_support.h"

namespace lumetra::run {
namespace {

using testing::CodeOf;
using testing::ReadFile;
using testing::TempDir;

// Maps components to files under root and keeps the last type it was given, so a test can check
// what Open registered. With fail set it returns an error before creating any directory, which the
// failed-open test relies on.
class DirStore final : public ComponentStore {
 public:
  explicit DirStore(std::string root, bool fail = false) : root_(std::move(root)), fail_(fail) {}
  Result<std::string> StoreComponent(std::string_view rel, const cdf::ComponentType& type) override {
    if (fail_) return errors::New("manifest is read-only");
    type_ = type;
    std::string path = root_ + "/" + std::string(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
  }
  cdf::ComponentType type_;

 private:
  std::string root_;
  bool fail_;
};

// Parses each line as JSON. A missing final line feed fails the test and ends the loop, while a
// line that is not valid JSON makes parse throw, so torn or interleaved output cannot pass
// unnoticed.
std::vector<nlohmann::json> Lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "last line has no line feed";
    if (nl == std::string::npos) break;
    out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

TEST(UserMessages, LevelsBecomeSeverities) {
  TempDir dir;
  DirStore store(dir.path());
  ConcreteUserMessageWriter w;
  auto closer = w.Open(store);
  ASSERT_TRUE(closer.ok()) << errors::TextOf(closer.error());
  EXPECT_EQ(store.type_.Name, "log-json");
  EXPECT_EQ(store.type_.SchemaVersion, "0.1");
  // "warning" is expected to become an error entry: only "info" and "warn" are recognised, in any
  // case, and even the empty level falls through to error.
  const std::pair<std::string, std::string> cases[] = {
      {"INFO", "info"}, {"Warn", "warning"}, {"warning", "error"}, {"error", "error"}, {"", "error"}, {"bogus", "error"}};
  for (const auto& [level, _] : cases) w.Write(level, "msg " + level);
  ASSERT_EQ((*closer)(), nullptr);
  auto lines = Lines(ReadFile(dir.path() + "/user_messages/user_messages.json"));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["severity"], cases[i].second) << cases[i].first;
    EXPECT_EQ(lines[i]["message"], "msg " + cases[i].first);
    EXPECT_FALSE(lines[i].contains("context"));
    std::string ts = lines[i]["timestamp"];
    // Twenty characters fit a UTC time in whole seconds, such as 2024-01-02T03:04:05Z: ten for the
    // date, one for T, eight for the time and one for Z.
    EXPECT_EQ(ts.size(), 20u) << ts;
    EXPECT_EQ(ts.back(), 'Z');
  }
}

TEST(UserMessages, NothingBeforeOpenOrAfterAFailedOpen) {
  TempDir dir;
  ConcreteUserMessageWriter w;
  w.Write("info", "dropped");  // must not crash or write
  DirStore failing(dir.path(), true);
  auto r = w.Open(failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "engine.run.USER_MESSAGE_OPEN_FAILED");
  w.Write("info", "dropped");
  // Neither write may create the directory, and the failing store returned before making it.
  EXPECT_FALSE(testing::PathExists(dir.path() + "/user_messages"));
}

TEST(UserMessages, ConcurrentWritersProduceWholeLines) {
  TempDir dir;
  DirStore store(dir.path());
  ConcreteUserMessageWriter w;
  auto closer = w.Open(store);
  ASSERT_TRUE(closer.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      // Lengths run from 100 to 299 and each thread repeats its own letter, so entries differ in
      // size across threads.
      for (int i = 0; i < 200; ++i) w.Write("warn", std::string(100 + i, static_cast<char>('a' + t)));
    });
  }
  // All writers must finish before the file is closed, or late messages would be missing from the
  // count of 4 * 200 = 800.
  for (auto& th : threads) th.join();
  ASSERT_EQ((*closer)(), nullptr);
  EXPECT_EQ(Lines(ReadFile(dir.path() + "/user_messages/user_messages.json")).size(), 800u);
}

}  // namespace
}  // namespace lumetra::run
