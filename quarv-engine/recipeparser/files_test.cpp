#include "quarv-engine/recipeparser/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "quarv-engine/message/message.h"
#include "quarv-engine/packages/packages.h"
#include "quarv-engine/recipeparser/test_support.h"
#include "quarv-engine/recipeparser/unstoppable.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/paths.h"

namespace lumetra::recipeparser {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kFixtures = testing::TestData();

APIFactory Factory() { return testing::RecordingFactory(std::make_shared<testing::APILog>()); }

std::string Code(const Error& err) {
  auto m = errors::As<message::MessageImpl>(err);
  return m ? m->Code() : "<no message: " + errors::TextOf(err) + ">";
}
std::string Meta(const Error& err, const std::string& key) {
  auto m = errors::As<message::MessageImpl>(err);
  return m && m->GetMetadata().count(key) ? m->GetMetadata().at(key) : "<none>";
}

// A package tree: the executable in <t>/bin, the user data directory in
// <t>/data with its extensions.
class RecipeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    packages::testhooks::SetExecutablePath([this]() -> Result<std::string> { return (bin() / "quvexd").string(); });
  }
  void TearDown() override { packages::testhooks::SetExecutablePath(nullptr); }

  fs::path root() const { return fs::path(tmp_.path()); }
  fs::path bin() const { return root() / "bin"; }
  fs::path ext() const { return root() / "data/extensions"; }
  void Fixture(const std::string& name, const fs::path& dir, const std::string& as = "") {
    fs::create_directories(dir);
    fs::copy_file(kFixtures / name, dir / (as.empty() ? name : as));
  }

  // The recipes demo.js and other.js, and where the record of the files
  // that ended daemons goes; the record is turned off again at the end.
  struct RecordedRecipes {
    std::string other;
    std::string record;
    ~RecordedRecipes() { SetUnstoppableRecordFile(""); }
  };
  RecordedRecipes TwoRecipesAndARecordFile() {
    Fixture("demo.js", bin() / "recipes");
    Fixture("other.js", bin() / "recipes");
    fs::create_directories(tmp_.path() + "/state");
    return {util::CanonicalPath((bin() / "recipes/other.js").string()), tmp_.path() + "/state/unstoppable-scripts.json"};
  }

  testsupport::TempDir tmp_{"recipeparser"};
  testsupport::ScopedEnv data_{"QUVEXD_DATA_DIR", tmp_.path() + "/data"};
};

TEST_F(RecipeFiles, RecipeDirsAreTheExistingRecipesFolders) {
  fs::create_directories(bin() / "recipes");
  fs::create_directories(ext() / "a");
  fs::create_directories(ext() / "b/recipes");
  auto dirs = GetRecipeDirs();
  ASSERT_TRUE(dirs.ok()) << errors::TextOf(dirs.error());
  EXPECT_THAT(*dirs, ElementsAre((bin() / "recipes").string(), (ext() / "b/recipes").string()));
}

TEST_F(RecipeFiles, NoRecipeDirsListsTheCandidates) {
  fs::create_directories(ext() / "a");
  fs::create_directories(ext() / "b");
  auto dirs = GetRecipeDirs();
  ASSERT_FALSE(dirs.ok());
  EXPECT_EQ(Code(dirs.error()), "engine.recipe.MISSING_DIRS");
  const std::string searched = "`" + (bin() / "recipes").string() + "`, `" + (ext() / "a/recipes").string() +
                               "`, `" + (ext() / "b/recipes").string() + "`";
  EXPECT_EQ(Meta(dirs.error(), "paths"), searched);
  // The folder where packages go is named, even with none in it.
  EXPECT_EQ(Meta(dirs.error(), "extensionsDir"), ext().string());
  auto payload = message::BuildErrorPayload(dirs.error());
  ASSERT_TRUE(payload.has_value());
  EXPECT_NE(payload->Advice.find("`" + ext().string() + "`"), std::string::npos) << payload->Advice;
  EXPECT_EQ(message::ValidateMetadataPlaceholders(dirs.error()), nullptr);
  // Looking a recipe up by name says the same, not "in these directories:
  // none".
  FileRecipeReader reader(Factory());
  auto r = ParseRecipeHelper(reader, "gone");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.recipe.MISSING_DIRS");
  EXPECT_EQ(Meta(r.error(), "paths"), searched);
}

TEST_F(RecipeFiles, OnlyJsFilesAreRecipeFiles) {
  Fixture("demo.js", bin() / "recipes", "Run.JS");
  Fixture("demo.js", bin() / "recipes", "x.js.bak");
  Fixture("demo.js", bin() / "recipes", "b.js");
  Fixture("other.js", bin() / "recipes", "a.js");
  fs::create_directories(bin() / "recipes/x.js");
  auto files = GetRecipeFiles();
  ASSERT_TRUE(files.ok());
  EXPECT_THAT(*files, ElementsAre((bin() / "recipes/a.js").string(), (bin() / "recipes/b.js").string()));
}

TEST_F(RecipeFiles, ReadRecipesKeepsTheFirstOfADuplicateAndReportsBadFiles) {
  Fixture("demo.js", bin() / "recipes");
  Fixture("broken.js", bin() / "recipes");
  Fixture("demo_copy.js", ext() / "b/recipes");
  Fixture("other.js", ext() / "b/recipes");
  std::map<std::string, Error> failures;
  auto all = FileRecipeReader(Factory()).ReadRecipes([&](const std::string& p, const Error& e) { failures[p] = e; });
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->count("demo"), 1u);
  EXPECT_EQ(all->count("other"), 1u);
  ASSERT_EQ(failures.size(), 2u);
  const auto broken = (bin() / "recipes/broken.js").string();
  const auto dup = (ext() / "b/recipes/demo_copy.js").string();
  EXPECT_EQ(Code(failures[broken]), "engine.recipeparser.recipe_reader.PARSE_RECIPE");
  EXPECT_EQ(Meta(failures[broken], "path"), broken);
  EXPECT_EQ(Code(failures[dup]), "engine.recipeparser.recipe_reader.DUPLICATE_RECIPE");
  EXPECT_EQ(Meta(failures[dup], "recipeName"), "demo");
  EXPECT_EQ(Meta(failures[dup], "existingPath"), (bin() / "recipes/demo.js").string());
}

TEST_F(RecipeFiles, GetRecipePathByNameAndPath) {
  Fixture("demo.js", bin() / "recipes");
  Fixture("demo.js", ext() / "b/recipes");
  auto p = GetRecipePath("demo");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (bin() / "recipes/demo.js").string());
  p = GetRecipePath("unknown");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "");
  const auto in_ext = (ext() / "b/recipes/demo.js").string();
  p = GetRecipePath(in_ext);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, in_ext);
  for (const std::string& bad : std::vector<std::string>{"../../outside/evil", "a/b", "..", "", (bin() / "recipes").string()}) {
    p = GetRecipePath(bad);
    ASSERT_TRUE(p.ok()) << bad;
    EXPECT_EQ(*p, "") << bad;
  }
}

TEST_F(RecipeFiles, ParseRecipeHelperByNameAndPath) {
  Fixture("demo.js", bin() / "recipes");
  Fixture("other.js", ext() / "b/recipes");
  Fixture("broken.js", ext() / "b/recipes");
  FileRecipeReader reader(Factory());
  auto r = ParseRecipeHelper(reader, "other");
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->Name, "other");
  r = ParseRecipeHelper(reader, (bin() / "recipes/demo.js").string());
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->Name, "demo");
  // A name whose file failed to parse reports that failure.
  r = ParseRecipeHelper(reader, "broken");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.recipeparser.recipe_reader.PARSE_RECIPE");
  r = ParseRecipeHelper(reader, "nothing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.recipe.DOES_NOT_EXIST");
  EXPECT_EQ(Meta(r.error(), "recipe"), "nothing");
  // A recipe file given by path that fails to parse.
  r = ParseRecipeHelper(reader, (ext() / "b/recipes/broken.js").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.recipe.READ_FAILURE");
}

// Reads through a file reader, recording every recipe it parses.
class RecordingReader final : public RecipeReader {
 public:
  bool IsRecipeValidFile(const std::string& path) const override { return inner.IsRecipeValidFile(path); }
  Result<recipe::Recipe> ReadRecipe(const std::string& path) const override {
    read.push_back(path);
    return inner.ReadRecipe(path);
  }
  Result<RecipeMap> ReadRecipes(const RecipeErrorCallback& cb) const override {
    auto all = inner.ReadRecipes(cb);
    if (all.ok()) {
      for (const auto& [name, r] : *all) read.push_back(name);
    }
    return all;
  }
  FileRecipeReader inner{Factory()};
  mutable std::vector<std::string> read;
};

TEST_F(RecipeFiles, LookupNeverLeavesTheRecipeDirectories) {
  Fixture("demo.js", bin() / "recipes");
  Fixture("evil.js", root() / "outside");
  fs::create_directories(bin() / "recipes/sub");
  fs::create_symlink(root() / "outside/evil.js", bin() / "recipes/link.js");
  fs::create_directories(bin() / "recipes/dir.js");
  testsupport::TempDir other("recipeparser-evil");
  fs::copy_file(kFixtures / "evil.js", fs::path(other.path()) / "evil.js");
  const std::vector<std::string> refused = {
      "../../outside/evil",
      (root() / "outside/evil.js").string(),
      (fs::path(other.path()) / "evil.js").string(),
      (bin() / "recipes/link.js").string(),
      (bin() / "recipes/sub/../../../outside/evil.js").string(),
      "a/b",
      (bin() / "recipes").string(),
      (bin() / "recipes/dir.js").string(),
  };
  for (const auto& text : refused) {
    RecordingReader reader;
    EXPECT_FALSE(reader.IsRecipeValidFile(text)) << text;
    auto r = ParseRecipeHelper(reader, text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(Code(r.error()), "engine.recipe.DOES_NOT_EXIST") << text;
    EXPECT_EQ(std::count(reader.read.begin(), reader.read.end(), text), 0) << text;
  }
}

// Lookup by name and the listing take an entry only when the path rule
// would: a link leading out of the recipe directories, a dangling link and a
// directory named *.js are no recipes; a link that stays inside is one.
TEST_F(RecipeFiles, ByNameAndListingSkipEntriesThePathRuleRefuses) {
  Fixture("demo.js", bin() / "recipes");
  Fixture("evil.js", root() / "outside");
  Fixture("other.js", bin() / "recipes/sub", "real.js");
  fs::create_symlink(root() / "outside/evil.js", bin() / "recipes/evil.js");
  fs::create_symlink(root() / "outside/missing.js", bin() / "recipes/dangling.js");
  fs::create_symlink("sub/real.js", bin() / "recipes/alias.js");
  fs::create_directories(bin() / "recipes/x.js");
  // A later directory's regular file is found past a refused entry.
  Fixture("demo_copy.js", ext() / "b/recipes", "x.js");

  auto files = GetRecipeFiles();
  ASSERT_TRUE(files.ok());
  EXPECT_THAT(*files, ElementsAre((bin() / "recipes/alias.js").string(), (bin() / "recipes/demo.js").string(),
                                  (ext() / "b/recipes/x.js").string()));

  struct Case {
    std::string name;
    std::string path;  // what GetRecipePath gives
  };
  for (const auto& c : std::vector<Case>{{"evil", ""},
                                         {"dangling", ""},
                                         {"x", (ext() / "b/recipes/x.js").string()},
                                         {"alias", (bin() / "recipes/alias.js").string()}}) {
    auto p = GetRecipePath(c.name);
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(*p, c.path) << c.name;
  }

  FileRecipeReader reader(Factory());
  std::map<std::string, Error> failures;
  auto all = reader.ReadRecipes([&](const std::string& p, const Error& e) { failures[p] = e; });
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->count("evil"), 0u);
  EXPECT_EQ(all->count("other"), 1u);
  EXPECT_EQ(all->count("demo"), 1u);
  // demo.js and the extension's x.js both name "demo": the second is a
  // duplicate, and nothing else was read or failed.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(Code(failures.begin()->second), "engine.recipeparser.recipe_reader.DUPLICATE_RECIPE");
  auto r = ParseRecipeHelper(reader, "evil");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.recipe.DOES_NOT_EXIST");
  r = ParseRecipeHelper(reader, "other");
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
}

TEST_F(RecipeFiles, PathInsideARecipeDirectoryReadsThatFileOnly) {
  Fixture("demo.js", bin() / "recipes");
  Fixture("endless.js", bin() / "recipes");
  Fixture("demo_copy.js", ext() / "b/recipes");
  RecordingReader reader;
  reader.inner.TimeLimits.Stage = std::chrono::milliseconds(200);
  const auto path = (ext() / "b/recipes/demo_copy.js").string();
  auto r = ParseRecipeHelper(reader, path);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->Name, "demo");
  EXPECT_THAT(reader.read, ElementsAre(path));
  // The reader's limits reach the stages of what it parsed.
  auto* stage = dynamic_cast<ScriptedRecipeStage*>(r->ParameterValidationStage.get());
  ASSERT_NE(stage, nullptr);
  EXPECT_EQ(stage->TimeLimit(), std::chrono::milliseconds(200));
}

TEST_F(RecipeFiles, EndlessRecipeIsReportedAndTheOthersLoad) {
  Fixture("demo.js", bin() / "recipes");
  Fixture("endless.js", bin() / "recipes");
  Fixture("other.js", ext() / "b/recipes");
  FileRecipeReader reader(Factory());
  reader.TimeLimits.Evaluation = std::chrono::milliseconds(200);
  std::map<std::string, Error> failures;
  auto all = reader.ReadRecipes([&](const std::string& p, const Error& e) { failures[p] = e; });
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  const auto endless = (bin() / "recipes/endless.js").string();
  ASSERT_EQ(failures.count(endless), 1u);
  EXPECT_EQ(Code(failures[endless]), "engine.recipeparser.recipe_reader.PARSE_RECIPE");
  EXPECT_THAT(errors::TextOf(failures[endless]), HasSubstr("recipe evaluation exceeded the time limit of 200ms"));
  auto r = ParseRecipeHelper(reader, "other");
  ASSERT_TRUE(r.ok());
}

// A recipe whose evaluation ran out of time is not evaluated again until
// its source, a file of its folder or the time limit changes; the error is
// the one of its last evaluation.
TEST_F(RecipeFiles, TimedOutEvaluationIsRememberedUntilSomethingItReadsChanges) {
  Fixture("demo.js", bin() / "recipes");
  Fixture("endless.js", bin() / "recipes");
  const auto endless = (bin() / "recipes/endless.js").string();
  FileRecipeReader reader(Factory());
  reader.TimeLimits.Evaluation = std::chrono::milliseconds(200);
  auto& log = testsupport::LogRecorder::Process();
  // Lists the recipes; whether the endless one was answered from memory.
  auto list = [&](const std::string& limit_text) {
    log.Take();
    std::map<std::string, Error> failures;
    auto all = reader.ReadRecipes([&](const std::string& p, const Error& e) { failures[p] = e; });
    EXPECT_TRUE(all.ok());
    EXPECT_EQ(all.ok() ? all->count("demo") : 0u, 1u);
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_THAT(errors::TextOf(failures[endless]),
                HasSubstr("recipe evaluation exceeded the time limit of " + limit_text));
    size_t remembered = 0;
    for (const auto& e : log.Take()) {
      if (e.message.find("not evaluated again") == std::string::npos) continue;
      EXPECT_THAT(e.message, HasSubstr(endless));
      ++remembered;
    }
    EXPECT_LE(remembered, 1u);
    return remembered == 1;
  };
  EXPECT_FALSE(list("200ms"));
  EXPECT_TRUE(list("200ms"));
  EXPECT_TRUE(list("200ms"));

  // The recipe's own text.
  { std::ofstream(endless, std::ios::app) << "\n// edited\n"; }
  EXPECT_FALSE(list("200ms"));
  EXPECT_TRUE(list("200ms"));
  // A module it may load from its folder.
  fs::create_directories(bin() / "recipes/lib");
  testsupport::WriteFile((bin() / "recipes/lib/helper.js").string(), "module.exports = 1;\n");
  EXPECT_FALSE(list("200ms"));
  EXPECT_TRUE(list("200ms"));
  // Another time limit.
  reader.TimeLimits.Evaluation = std::chrono::milliseconds(300);
  EXPECT_FALSE(list("300ms"));
  EXPECT_TRUE(list("300ms"));
}

// A recipe file recorded as having ended a daemon is not evaluated while
// it and its folder are unchanged: the listing gives it the record's error
// and lists the others. Any change, a record of another file, or a record
// that cannot be read lets it be evaluated again.
TEST_F(RecipeFiles, AFileRecordedAsEndingADaemonIsNotEvaluatedWhileUnchanged) {
  const auto recipes = TwoRecipesAndARecordFile();
  const std::string& other = recipes.other;
  const std::string& record = recipes.record;
  FileRecipeReader reader(Factory());
  // Whether `other` was refused by the record, with the record's reason.
  auto refused = [&] {
    std::map<std::string, Error> failures;
    auto all = reader.ReadRecipes([&](const std::string& p, const Error& e) { failures[util::CanonicalPath(p)] = e; });
    EXPECT_TRUE(all.ok());
    EXPECT_EQ(all.ok() ? all->count("demo") : 0u, 1u);
    if (!failures.count(other)) return false;
    EXPECT_THAT(errors::TextOf(failures[other]),
                HasSubstr("not evaluated: a daemon ended in it (ran 20 s of CPU time); it is evaluated again "
                          "once it or a file in its folder changes"));
    return true;
  };
  // Without a record file nothing is recorded or refused.
  EXPECT_FALSE(RecordUnstoppableScript(other, "ran 20 s of CPU time"));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(refused());

  SetUnstoppableRecordFile(record);
  ASSERT_FALSE(RecordUnstoppableScript(other, "ran 20 s of CPU time"));
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(refused());
  // A daemon after this one reads the record afresh.
  SetUnstoppableRecordFile(record);
  EXPECT_TRUE(refused());

  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"its text", [&] { std::ofstream(other, std::ios::app) << "\n// edited\n"; }},
      {"a module in its folder",
       [&] {
         fs::create_directories(bin() / "recipes/lib");
         testsupport::WriteFile((bin() / "recipes/lib/helper.js").string(), "module.exports = 1;\n");
       }},
      {"a record of another file",
       [&] {
         testsupport::WriteFile(record, "{\"files\": [{\"script\": \"/elsewhere/x.js\", \"stamp\": \"0:0\"}]}");
         SetUnstoppableRecordFile(record);
       }},
      {"a record that is not one",
       [&] {
         testsupport::WriteFile(record, "{\"files\": ");
         SetUnstoppableRecordFile(record);
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(RecordUnstoppableScript(other, "ran 20 s of CPU time"));
    SetUnstoppableRecordFile(record);
    ASSERT_TRUE(refused());
    c.make();
    EXPECT_FALSE(refused());
  }
}

// A file the engine was refused memory in is this process's own entry of
// the record: it refuses nothing while the process runs, and goes once the
// engine has lived through the refusal. An entry whose process has ended
// (its id gone, or taken by a process that started at another time) stands
// for a daemon the engine ended.
TEST_F(RecipeFiles, AFileTheEngineWasRefusedMemoryInIsRefusedOnceItsProcessHasEnded) {
  const auto recipes = TwoRecipesAndARecordFile();
  const std::string& other = recipes.other;
  const std::string& record = recipes.record;
  SetUnstoppableRecordFile(record);
  FileRecipeReader reader(Factory());
  // The error `other` got, or none when it was listed.
  auto error_of_other = [&] {
    std::map<std::string, Error> failures;
    auto all = reader.ReadRecipes([&](const std::string& p, const Error& e) { failures[util::CanonicalPath(p)] = e; });
    EXPECT_TRUE(all.ok());
    return failures.count(other) ? errors::TextOf(failures[other]) : std::string();
  };

  ASSERT_EQ(RecordEngineRefusalIn(other), nullptr);
  EXPECT_EQ(error_of_other(), "");
  ASSERT_EQ(ForgetEngineRefusalIn(other), nullptr);
  EXPECT_THAT(testsupport::ReadFile(record), Not(HasSubstr(other)));

  // The record as this process wrote it, with the process's id and start
  // time replaced.
  ASSERT_EQ(RecordEngineRefusalIn(other), nullptr);
  auto written = util::ParseJSON(testsupport::ReadFile(record));
  ASSERT_TRUE(written.ok());
  ASSERT_EQ((*written)["files"].size(), 1u);
  const std::string started = (*written)["files"][0]["started"].get<std::string>();
  ASSERT_FALSE(started.empty());
  struct Ended {
    const char* name;
    int64_t pid;
    std::string started;
  };
  const Ended ended[] = {{"its id is gone", int64_t{INT32_MAX}, started},
                         {"its id is another process's", ::getpid(), started + "0"}};
  for (const Ended& e : ended) {
    SCOPED_TRACE(e.name);
    util::OrderedJSON doc = *written;
    doc["files"][0]["pid"] = e.pid;
    doc["files"][0]["started"] = e.started;
    testsupport::WriteFile(record, doc.dump());
    SetUnstoppableRecordFile(record);
    EXPECT_THAT(error_of_other(), HasSubstr("not evaluated: a daemon ended in it (the engine ended it when it was "
                                            "refused memory it could not do without)"));
    // Only this process's own entry is forgotten.
    ASSERT_EQ(ForgetEngineRefusalIn(other), nullptr);
    EXPECT_NE(error_of_other(), "");
  }
}

TEST(FindRecipeParseError, MatchesNameFileNameAndLastElement) {
  Error e = errors::New("bad");
  const std::map<std::string, Error> failures = {{"/r/recipes/demo.js", e}};
  for (const std::string name : {"demo", "demo.js", "/r/recipes/demo.js", "x/demo.js"}) {
    auto [err, found] = findRecipeParseError(failures, name);
    EXPECT_TRUE(found) << name;
    EXPECT_EQ(err, e) << name;
  }
  EXPECT_FALSE(findRecipeParseError(failures, "dem").second);
  EXPECT_FALSE(findRecipeParseError(failures, "demo.ts").second);
}



// What is not a plain file of bounded size is refused before it is read:
// a sparse file of gigabytes, a FIFO nobody writes (which would block the
// reader for ever), a file just above the limit; a file at the limit is
// read whole.
TEST(ReadScriptFile, RefusesHugeAndSpecialFilesBeforeReadingThem) {
  testsupport::TempDir tmp("script-file");
  const std::string sparse = tmp.path() + "/big.js", fifo = tmp.path() + "/pipe.js",
                    over = tmp.path() + "/over.js", at = tmp.path() + "/at.js";
  auto sized = [](const std::string& path, int64_t size) {
    std::ofstream(path).close();
    fs::resize_file(path, static_cast<uintmax_t>(size));
  };
  sized(sparse, int64_t{3} << 30);
  sized(over, kMaxScriptFileBytes + 1);
  sized(at, kMaxScriptFileBytes);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case refused[] = {
      {sparse, "big.js is 3221225472 bytes, more than the limit of 8 MiB"},
      {over, "over.js is 8388609 bytes, more than the limit of 8 MiB"},
      {fifo, "pipe.js is not a regular file"},
      {tmp.path() + "/missing.js", "no such file or directory"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto r = ReadScriptFile(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(errors::TextOf(r.error()), HasSubstr(c.error));
  }
  auto whole = ReadScriptFile(at);
  ASSERT_TRUE(whole.ok()) << errors::TextOf(whole.error());
  EXPECT_EQ(whole->size(), static_cast<size_t>(kMaxScriptFileBytes));
}

// Root reading a script file in another user's folder (their recipe
// folders, the extension packages of their home) follows no link that
// user plants and reads no second name of a file of root's.
TEST(ReadScriptFile, RootReadsNoFileOfItsOwnThroughAnotherUsersLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root reading another user's folder";
  constexpr uid_t kUser = 65534;
  testsupport::TempDir tmp("script-file-user");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string home = tmp.path() + "/home", vault = tmp.path() + "/vault";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  testsupport::WriteFile(vault + "/root.js", "root's secret");
  if (!testsupport::RunUnprivileged([&] { return ::access(home.c_str(), W_OK) == 0; })) {
    GTEST_SKIP() << "the second user cannot reach the temporary folder";
  }
  auto user_links = [&](const std::string& target, const std::string& link) {
    ASSERT_TRUE(testsupport::RunUnprivileged([&] { return ::symlink(target.c_str(), link.c_str()) == 0; }));
  };
  struct Case {
    std::string name;
    std::string path;
    std::function<void()> plant;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a link at the file", home + "/a.js", [&] { user_links(vault + "/root.js", home + "/a.js"); },
       "is a symbolic link that user 65534 controls"},
      {"a link at a folder on the way", home + "/recipes/root.js", [&] { user_links(vault, home + "/recipes"); },
       "is a symbolic link that user 65534 controls"},
      // Made by root in the user's stead, as a user may where hard links to
      // others' files are not protected.
      {"a second name", home + "/hard.js",
       [&] { ASSERT_EQ(::link((vault + "/root.js").c_str(), (home + "/hard.js").c_str()), 0); }, "has 2 names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto r = ReadScriptFile(c.path);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_THAT(errors::TextOf(r.error()), HasSubstr(c.error));
  }
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    std::ofstream(home + "/own.js") << "user's";
    return true;
  }));
  auto own = ReadScriptFile(home + "/own.js");
  ASSERT_TRUE(own.ok()) << errors::TextOf(own.error());
  EXPECT_EQ(*own, "user's");
}

// In a listing the huge recipe file is one failure beside recipes that
// load; a module above the limit is refused to the script that requires it.
TEST_F(RecipeFiles, HugeRecipeAndModuleFilesAreRefusedAndTheOthersLoad) {
  Fixture("demo.js", bin() / "recipes");
  const auto big = (bin() / "recipes/big.js").string();
  std::ofstream(big).close();
  fs::resize_file(big, uintmax_t{3} << 30);
  const auto lib = (bin() / "recipes/huge_lib.js").string();
  std::ofstream(lib).close();
  fs::resize_file(lib, static_cast<uintmax_t>(kMaxScriptFileBytes) + 1);
  FileRecipeReader reader(Factory());
  std::map<std::string, Error> failures;
  auto all = reader.ReadRecipes([&](const std::string& p, const Error& e) { failures[p] = e; });
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->count("demo"), 1u);
  ASSERT_EQ(failures.count(big), 1u);
  EXPECT_EQ(Code(failures[big]), "engine.recipeparser.recipe_reader.READ_RECIPE");
  EXPECT_THAT(errors::TextOf(failures[big]), HasSubstr("more than the limit of 8 MiB"));

  RecipeParserJS parser(Factory());
  const auto user = (bin() / "recipes/user.js").string();
  auto r = parser.ParseRecipe(user, "var recipe = (() => { try { require('./huge_lib.js'); } catch (e) { throw e; } })();");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(errors::TextOf(r.error()), HasSubstr("more than the limit of 8 MiB"));
}

}  // namespace
}  // namespace lumetra::recipeparser

namespace lumetra::recipeparser {
namespace {

TEST(RecipeRequire, RelativeModulesInsideTheRecipeDirectoryOnly) {
  const auto path = (kFixtures / "modules/recipes/uses_lib.js").string();
  RecipeFileReader files;
  auto r = ReadRecipe(files, path, {}, Factory());
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->Title, "From util");
  EXPECT_EQ(r->Version, "7");
  EXPECT_EQ(r->Description,
            "Cannot find module '../../x.js'|Cannot find module '/etc/hostname'|Cannot find module 'fs'|loaded");
}

TEST(RecipeRequire, CyclesSeePartialExportsAndARecipeWithoutPathRequiresNothing) {
  RecipeParserJS parser(Factory());
  const auto path = (kFixtures / "modules/recipes/uses_lib.js").string();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ASSERT_TRUE(parser.ParseRecipe(path, ss.str()).ok());
  auto v = parser.VM()->RunScript("String(require('./lib/a.js').fromB)", "t");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->ToText(), "1");
  auto r = parser.ParseRecipe("", "var recipe = require('./lib/util.js');");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(errors::TextOf(r.error()), HasSubstr("Cannot find module './lib/util.js'"));
}


}  // namespace
}  // namespace lumetra::recipeparser
