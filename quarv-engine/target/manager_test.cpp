/*
 * Exercises the target store through real files in a temporary directory: a test seeds
 * targets.json with Store or with the manager's own calls, runs operations, then checks errors by
 * code and the file by its text, parsed JSON, mode or inode. Because a manager reads the file
 * again on each operation, tests freely make new ones on the same path and see each other's
 * changes. A later group forks child processes and takes the lock file itself, to check writers
 * that overlap, die midway or time out. The last tests cover the cost of a rewrite and the members
 * the program does not know.
 */
#include "quarv-engine/target/manager.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarv-engine/message/message.h"
#include "quarv-engine/target/jsontarget.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::target {
namespace {

using namespace std::chrono_literals;

// Makes a target with a single jump. Only host, port and user are set, so the "strict" and "key"
// in the expected JSON further down come from the defaults of SSHHostConfig.
TargetPtr SSH(const std::string& host, int32_t port = 22, const std::string& user = "u") {
  SSHHostConfig h;
  h.Host = host;
  h.Port = port;
  h.Username = user;
  return std::make_shared<SSHTarget>(std::vector<SSHHostConfig>{h});
}

// Without `last` the target has no known address at all, which is different from an empty one: the
// tests expect the member to be absent from the file.
TargetPtr Android(const std::string& serial, std::optional<std::string> last = std::nullopt) {
  return std::make_shared<AndroidTarget>(serial, std::move(last), std::nullopt);
}

// An error that carries no message gives its text in angle brackets, so a failed comparison prints
// what really came back and can never equal an expected code.
std::string CodeOf(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "<no message: " + errors::TextOf(err) + ">";
}

// Reaches the case that the store's own verifier, which answers false, never does: reads that
// offer a built-in "localhost".
class YesVerifier final : public localHostVerifier {
 public:
  bool IsLocalhostSupported() const override { return true; }
};

class TargetStoreTest : public ::testing::Test {
 protected:
  // The permission checks depend on the mask: with 022 a new directory comes out as 0755 and a new
  // file as 0644. The mask belongs to the whole process, so TearDown puts the earlier one back for
  // the tests that follow.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // The fixture does not create this directory, so a test that skips Store starts with neither a
  // directory nor a file.
  std::string Dir() const { return tmp_ / "config"; }
  std::string Path() const { return Dir() + "/targets.json"; }
  TargetManager Manager(std::chrono::milliseconds wait = TargetManager::kDefaultLockWait) const {
    return TargetManager(Path(), std::make_shared<concreteLocalhostVerifier>(), wait);
  }
  // Writes directly to the path, past the lock and the manager's checks, so a test can plant
  // content that the manager would refuse or never produce.
  void Store(const std::string& content) const {
    std::filesystem::create_directories(Dir());
    testsupport::WriteFile(Path(), content);
  }
  std::string Content() const { return testsupport::ReadFile(Path()); }
  // An atomic replace puts a new file in place of the old one, so an unchanged number shows that
  // nothing was written even where the text would be equal. Zero stands for a file that cannot be
  // examined.
  ino_t Inode() const {
    struct stat st {};
    return ::stat(Path().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  testsupport::TempDir tmp_;
  mode_t old_umask_ = 0;
};

TEST_F(TargetStoreTest, NoFileIsAnEmptyConfigurationAndCreatesTheDirectory) {
  auto m = Manager();
  auto config = m.ReadTargetConfig();
  ASSERT_TRUE(config.ok()) << errors::TextOf(config.error());
  EXPECT_TRUE(config->Targets.empty());
  EXPECT_EQ(config->Default, "");
  // The version stays empty on a read without a file; "1.0.0" is filled in only when something is
  // written.
  EXPECT_EQ(config->SchemaVersion, "");
  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(Path())) << "reading never creates the file";

  // An empty name goes the way of the default, so it fails with MISSING_DEFAULT. A name that was
  // given and not found fails with DOES_NOT_EXIST and carries that name in its metadata.
  EXPECT_EQ(CodeOf(m.GetTarget("").error()), "engine.target.config.MISSING_DEFAULT");
  EXPECT_EQ(CodeOf(m.GetDefaultTarget().error()), "engine.target.config.MISSING_DEFAULT");
  EXPECT_EQ(CodeOf(m.GetDefaultTargetName().error()), "engine.target.config.MISSING_DEFAULT");
  auto missing = message::IsMessage(m.GetTarget("box").error());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Code(), "engine.target.config.DOES_NOT_EXIST");
  EXPECT_EQ(missing->GetMetadata().at("name"), "box");
}

TEST_F(TargetStoreTest, AddWritesTheStoredFormAndTheFirstBecomesDefault) {
  auto m = Manager();
  // "zeta" is added first but sorts last, which separates the two orders: the default follows the
  // order of adding, the written records follow the names.
  ASSERT_EQ(m.AddTarget("zeta", SSH("h", 2222)), nullptr);
  ASSERT_EQ(m.AddTarget("alpha", Android("emulator-5554", "1.2.3.4:5555")), nullptr);
  // The whole text is compared, so the order of members, the indentation and the lack of a final
  // line break are all fixed here. A deliberate change to the written form has to change this
  // literal as well.
  EXPECT_EQ(Content(),
            "{\n"
            "  \"schema_version\": \"1.0.0\",\n"
            "  \"default\": \"zeta\",\n"
            "  \"targets\": {\n"
            "    \"alpha\": {\n"
            "      \"type\": \"android\",\n"
            "      \"value\": {\n"
            "        \"serial_number\": \"emulator-5554\",\n"
            "        \"last_known_adb_address\": \"1.2.3.4:5555\"\n"
            "      }\n"
            "    },\n"
            "    \"zeta\": {\n"
            "      \"type\": \"ssh\",\n"
            "      \"value\": {\n"
            "        \"jumps\": [\n"
            "          {\n"
            "            \"host\": \"h\",\n"
            "            \"port\": 2222,\n"
            "            \"username\": \"u\",\n"
            "            \"private_key_filename\": \"\",\n"
            "            \"host_key_policy\": \"strict\",\n"
            "            \"authentication_method\": \"key\"\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The lock file stays behind after the write and has a mode of its own, open to the owner alone.
  ASSERT_EQ(::stat((Path() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto got = m.GetTarget("");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(SameTarget(*got, SSH("h", 2222)));
  auto alpha = m.GetTarget("alpha");
  ASSERT_TRUE(alpha.ok());
  EXPECT_TRUE(SameTarget(*alpha, Android("emulator-5554", "1.2.3.4:5555")));

  // The name alone decides: the new target is of another kind with another host, and it is still
  // refused because "alpha" is taken.
  auto dup = message::IsMessage(m.AddTarget("alpha", SSH("other")));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Code(), "engine.target.config.ALREADY_EXISTS");
  EXPECT_EQ(dup->GetMetadata().at("name"), "alpha");
}

// The user's targets.json keeps its mode, the members of the file and of its
// records this program does not know (a renamed record's too), and its final
// line break, through every kind of write; a link to it stays a link.
TEST_F(TargetStoreTest, WritesKeepTheModeUnknownMembersAndFinalNewlineOfTheUsersFile) {
  // Unknown members sit at every level that a write rebuilds: "sync" at the top, "note" in a
  // record, "colour" and "model" in a value, and "proxy" inside a jump.
  const std::string stored =
      "{\n"
      "  \"schema_version\": \"1.0.0\",\n"
      "  \"sync\": {\"peer\": \"laptop\", \"every\": 30},\n"
      "  \"default\": \"box\",\n"
      "  \"targets\": {\n"
      "    \"box\": {\"type\": \"ssh\", \"note\": \"rack 4\", \"value\": {\"colour\": \"blue\", \"jumps\": [\n"
      "      {\"host\": \"h\", \"port\": 22, \"username\": \"u\", \"private_key_filename\": \"\",\n"
      "       \"host_key_policy\": \"strict\", \"authentication_method\": \"key\", \"proxy\": {\"via\": \"gw\"}}]}},\n"
      "    \"phone\": {\"type\": \"android\", \"value\": {\"serial_number\": \"s1\", \"model\": \"p7\"}}\n"
      "  }\n"
      "}\n";
  // Each write runs on a fresh copy of the text above. The targets passed in know nothing of the
  // extra members, so whatever survives must have been carried over from the file.
  const std::vector<std::pair<std::string, std::function<Error(TargetManager&)>>> writes = {
      {"add", [](TargetManager& m) { return m.AddTarget("extra", SSH("x")); }},
      {"remove another", [](TargetManager& m) { return m.RemoveTarget("phone"); }},
      {"set default", [](TargetManager& m) { return m.SetDefaultTarget("phone"); }},
      {"update", [](TargetManager& m) {
         UpdateTargetFields f;
         f.UpdatedTarget = SSH("h");
         return m.UpdateTarget("box", f);
       }},
      {"rename", [](TargetManager& m) {
         UpdateTargetFields f;
         // The file has no record called "rack", so its "note" can be found only under the old
         // name "box". The `renamed` argument of writeTargetConfig provides that link; without it
         // the rename would drop the unknown members.
         f.Name = "rack";
         f.UpdatedTarget = SSH("h");
         return m.UpdateTarget("box", f);
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    std::filesystem::create_directories(tmp_ / "dotfiles");
    const std::string real = tmp_ / "dotfiles/targets.json";
    testsupport::WriteFile(real, stored);
    // 0640 differs from the 0644 that a new file gets under this mask, so a replacement that did
    // not copy the old mode would be noticed.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    std::filesystem::create_directories(Dir());
    // The previous round left its link here, and creating a link fails when the name exists.
    std::filesystem::remove(Path());
    std::filesystem::create_symlink(real, Path());
    auto m = Manager();
    ASSERT_EQ(write(m), nullptr);
    // Replacing the file at the link's own path would turn the link into a plain file and leave
    // the real one stale. The write has to land on the file the link points to.
    EXPECT_TRUE(std::filesystem::is_symlink(Path()));
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const std::string text = testsupport::ReadFile(real);
    EXPECT_EQ(text.back(), '\n');
    auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["sync"], nlohmann::json({{"peer", "laptop"}, {"every", 30}})) << text;
    const std::string box_name = name == "rename" ? "rack" : "box";
    if (name == "rename") { EXPECT_FALSE(doc["targets"].contains("box")) << text; }
    auto box = doc["targets"][box_name];
    EXPECT_EQ(box["note"], "rack 4") << text;
    EXPECT_EQ(box["value"]["colour"], "blue");
    EXPECT_EQ(box["value"]["jumps"][0]["proxy"], nlohmann::json({{"via", "gw"}}));
    EXPECT_EQ(box["value"]["jumps"][0]["host"], "h");
    // One of the writes removes "phone" itself, so its unknown member can be checked only after
    // the others.
    if (name != "remove another") { EXPECT_EQ(doc["targets"]["phone"]["value"]["model"], "p7"); }
    auto read = m.GetTarget(box_name);
    ASSERT_TRUE(read.ok()) << errors::TextOf(read.error());
    EXPECT_TRUE(SameTarget(*read, SSH("h")));
  }
}

// A member the program knows is written as the program has it: a value
// cleared by an update is not brought back from the file.
TEST_F(TargetStoreTest, AKnownMemberClearedByAnUpdateStaysCleared) {
  Store(R"({"default":"phone","targets":{"phone":{"type":"android","value":)"
        R"({"serial_number":"s1","last_known_adb_address":"1.2.3.4:5555","model":"p7"}}}})");
  auto m = Manager();
  UpdateTargetFields fields;
  fields.UpdatedTarget = Android("s2");
  ASSERT_EQ(m.UpdateTarget("phone", fields), nullptr);
  auto doc = nlohmann::json::parse(Content());
  auto value = doc["targets"]["phone"]["value"];
  EXPECT_EQ(value["serial_number"], "s2") << Content();
  EXPECT_FALSE(value.contains("last_known_adb_address")) << Content();
  EXPECT_EQ(value["model"], "p7");
  EXPECT_NE(Content().back(), '\n');  // the file had none
}

TEST_F(TargetStoreTest, InvalidTargetIsRefusedBeforeAnythingIsRead) {
  // With this text a read ends in PARSE_FAILURE. Getting the codes for a bad host and a reserved
  // name instead shows that the arguments are checked before the file is looked at.
  Store("{not json");
  auto m = Manager();
  EXPECT_EQ(CodeOf(m.AddTarget("box", SSH("bad host"))), "engine.target.config.INVALID_HOST_FORMAT");
  EXPECT_EQ(CodeOf(m.AddTarget("localhost", SSH("h"))), "engine.target.config.NAME_RESERVED");
  EXPECT_EQ(Content(), "{not json");
}

TEST_F(TargetStoreTest, AddingWhenTheDefaultNamesNoTargetMakesTheNewOneDefault) {
  Store(R"({"schema_version":"1.0.0","default":"gone","targets":{"a":{"type":"ssh","value":{"jumps":[{"host":"a","port":22}]}}}})");
  auto m = Manager();
  auto name = m.GetDefaultTargetName();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "gone") << "a default naming no target is still its name";
  // The name is handed out as stored, but fetching the target has to resolve it. The failure is
  // reported as a missing default, not as an unknown name, since the caller named nothing.
  EXPECT_EQ(CodeOf(m.GetDefaultTarget().error()), "engine.target.config.MISSING_DEFAULT");
  // A default that names no record counts as none, so "b" takes its place. The older target "a" is
  // not chosen.
  ASSERT_EQ(m.AddTarget("b", SSH("b")), nullptr);
  EXPECT_EQ(*m.GetDefaultTargetName(), "b");
}

TEST_F(TargetStoreTest, UpdateRenamesAndMovesTheDefault) {
  auto m = Manager();
  ASSERT_EQ(m.AddTarget("a", SSH("a")), nullptr);
  ASSERT_EQ(m.AddTarget("b", SSH("b")), nullptr);

  const std::string before = Content();
  // The fields are filled in the order Name, DefaultFlag, UpdatedTarget. Renaming "a" onto the
  // existing "b" would silently replace another target, so it is refused.
  UpdateTargetFields onto{"b", false, SSH("a2")};
  auto clash = message::IsMessage(m.UpdateTarget("a", onto));
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->Code(), "engine.target.config.ALREADY_EXISTS");
  EXPECT_EQ(clash->GetMetadata().at("name"), "b");
  EXPECT_EQ(Content(), before) << "a refused rename leaves the file byte-identical";

  // "a" was added first and is therefore the default. The rename has to take the default along to
  // "c" although the flag is false; otherwise the stored default would name a record that is gone.
  UpdateTargetFields rename{"c", false, SSH("a2")};
  ASSERT_EQ(m.UpdateTarget("a", rename), nullptr);
  auto config = m.ReadTargetConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Default, "c");
  EXPECT_EQ(config->Targets.count("a"), 0u);
  EXPECT_TRUE(SameTarget(config->Targets.at("c"), SSH("a2")));

  UpdateTargetFields same{"", false, SSH("b2", 2200)};
  ASSERT_EQ(m.UpdateTarget("b", same), nullptr);
  EXPECT_EQ(same.Name, "b") << "an empty name is filled in with the old one";
  EXPECT_TRUE(SameTarget(*m.GetTarget("b"), SSH("b2", 2200)));
  EXPECT_EQ(*m.GetDefaultTargetName(), "c") << "a cleared flag never moves the default";

  UpdateTargetFields make_default{"", true, SSH("b3")};
  ASSERT_EQ(m.UpdateTarget("b", make_default), nullptr);
  EXPECT_EQ(*m.GetDefaultTargetName(), "b");

  // An ssh command line would take a host that begins with a dash as an option, so such a host is
  // rejected like any other malformed one.
  UpdateTargetFields invalid{"", false, SSH("-oProxyCommand=x")};
  EXPECT_EQ(CodeOf(m.UpdateTarget("b", invalid)), "engine.target.config.INVALID_HOST_FORMAT");
  UpdateTargetFields missing{"", false, SSH("x")};
  EXPECT_EQ(CodeOf(m.UpdateTarget("nope", missing)), "engine.target.config.DOES_NOT_EXIST");
  EXPECT_EQ(missing.Name, "") << "nothing is filled in for a target that is not there";
}

TEST_F(TargetStoreTest, RemoveAndSetDefault) {
  auto m = Manager();
  ASSERT_EQ(m.AddTarget("a", SSH("a")), nullptr);
  ASSERT_EQ(m.AddTarget("b", SSH("b")), nullptr);
  EXPECT_EQ(CodeOf(m.SetDefaultTarget("nope")), "engine.target.config.DOES_NOT_EXIST");
  ASSERT_EQ(m.SetDefaultTarget("b"), nullptr);
  EXPECT_EQ(*m.GetDefaultTargetName(), "b");
  EXPECT_EQ(CodeOf(m.RemoveTarget("nope")), "engine.target.config.DOES_NOT_EXIST");
  // "b" is the default at this point. Removing it clears the default and leaves "a" in the store,
  // so the empty name resolves to nothing until a new default is set or a target is added.
  ASSERT_EQ(m.RemoveTarget("b"), nullptr);
  EXPECT_EQ(CodeOf(m.GetDefaultTargetName().error()), "engine.target.config.MISSING_DEFAULT")
      << "no other target is promoted";
  auto config = m.ReadTargetConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Targets.size(), 1u);
  EXPECT_EQ(config->Default, "");
}

TEST_F(TargetStoreTest, LocalhostMemberBlocksReadingUntilRemoveAll) {
  Store(R"({"schema_version":"1.0.0","default":"localhost","targets":{"localhost":{"type":"ssh","value":{"jumps":null}},"b":{"type":"ssh","value":{}}}})");
  auto m = Manager();
  // One record with the reserved name makes the whole file unreadable. Operations on "b" fail too,
  // and so do the changing ones, because they read before they write.
  const std::string want = "engine.target.config.LOCALHOST_ALREADY_EXISTS";
  EXPECT_EQ(CodeOf(m.ReadTargetConfig().error()), want);
  EXPECT_EQ(CodeOf(m.GetTarget("b").error()), want);
  EXPECT_EQ(CodeOf(m.GetDefaultTarget().error()), want);
  EXPECT_EQ(CodeOf(m.GetDefaultTargetName().error()), want);
  EXPECT_EQ(CodeOf(m.AddTarget("c", SSH("c"))), want);
  EXPECT_EQ(CodeOf(m.RemoveTarget("b")), want);
  EXPECT_EQ(CodeOf(m.SetDefaultTarget("b")), want);
  UpdateTargetFields f{"", false, SSH("x")};
  EXPECT_EQ(CodeOf(m.UpdateTarget("b", f)), want);
  EXPECT_EQ(CodeOf(m.UpdateAndroidTargetLastKnownADBAddress("b", "s", "a").error()), want);

  // This is the way out of the blocked state: it replaces the content without needing a successful
  // read.
  ASSERT_EQ(m.RemoveAllTargets(), nullptr);
  EXPECT_EQ(Content(), "{\n  \"schema_version\": \"1.0.0\",\n  \"default\": \"\",\n  \"targets\": {}\n}");
  EXPECT_TRUE(m.ReadTargetConfig().ok());
}

TEST_F(TargetStoreTest, RemoveAllReplacesEvenAnUnparsableFile) {
  // The hex escape ends before the g, which is no hex digit, so the content is a control byte
  // followed by plain letters and is not JSON.
  Store("\x01garbage");
  auto m = Manager();
  EXPECT_EQ(CodeOf(m.ReadTargetConfig().error()), "engine.target.config.PARSE_FAILURE");
  ASSERT_EQ(m.RemoveAllTargets(), nullptr);
  auto config = m.ReadTargetConfig();
  ASSERT_TRUE(config.ok());
  // Nothing could be carried over from the unreadable file, so the version is the built-in one.
  EXPECT_EQ(config->SchemaVersion, "1.0.0");
}

TEST_F(TargetStoreTest, SchemaVersionAndForeignKindsOnWrite) {
  // Covers three things a rewrite must cope with: a version other than the built-in one, a record
  // of type "local", and "b", which has its host at the top of the record without "type" or
  // "value".
  Store(R"({"schema_version":"2.0.0","default":"here","targets":{"here":{"type":"local","value":{}},"b":{"host":"b","port":22,"user":"me"}}})");
  auto m = Manager();
  auto config = m.ReadTargetConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->SchemaVersion, "2.0.0");
  ASSERT_EQ(config->Targets.count("here"), 1u);
  EXPECT_EQ(config->Targets.at("here")->Type(), TargetType::Local);
  // The flat record reads as an SSH target, and the usual port 22 does not appear in its text
  // form.
  EXPECT_EQ(config->Targets.at("b")->String(), "me@b");

  ASSERT_EQ(m.AddTarget("c", SSH("c")), nullptr);
  const std::string text = Content();
  EXPECT_THAT(text, ::testing::HasSubstr("\"schema_version\": \"2.0.0\""));
  EXPECT_THAT(text, ::testing::HasSubstr("\"here\": {\n      \"type\": \"local\""));
  EXPECT_THAT(text, ::testing::HasSubstr("\"type\": \"ssh\""));
  config = m.ReadTargetConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Targets.size(), 3u) << "a stored local target survives the write";
  EXPECT_EQ(config->Default, "here") << "the default was a stored name and is kept";
  EXPECT_EQ(m.GetTarget("")->get()->Type(), TargetType::Local) << "and it still names a target";

  // With no version in the file, the next write supplies "1.0.0".
  Store(R"({"default":"","targets":{}})");
  ASSERT_EQ(m.AddTarget("d", SSH("d")), nullptr);
  EXPECT_THAT(Content(), ::testing::HasSubstr("\"schema_version\": \"1.0.0\""));
}

TEST_F(TargetStoreTest, EveryWriteKeepsAStoredLocalTargetAndItsDefault) {
  const std::string file =
      R"({"schema_version":"1.0.0","default":"here","targets":{"here":{"type":"local","value":{}},)"
      R"("b":{"type":"ssh","value":{"jumps":[{"host":"b","port":22,"user":"me"}]}},)"
      R"("p":{"type":"android","value":{"serial_number":"S1"}}}})";
  struct Case {
    const char* what;
    std::function<Error(TargetManager&)> write;
  };
  const std::vector<Case> cases = {
      {"add", [](TargetManager& m) { return m.AddTarget("x", SSH("127.0.0.1", 42222)); }},
      {"update",
       [](TargetManager& m) {
         UpdateTargetFields f;
         f.Name = "b2";
         f.UpdatedTarget = SSH("b", 2222);
         return m.UpdateTarget("b", f);
       }},
      {"remove another", [](TargetManager& m) { return m.RemoveTarget("b"); }},
      {"set default and back",
       [](TargetManager& m) {
         // Makes two writes, the first of which moves the default away from the local target, so
         // the second must still find "here" among the stored names.
         if (auto err = m.SetDefaultTarget("b")) return err;
         return m.SetDefaultTarget("here");
       }},
      {"adb address",
       [](TargetManager& m) {
         // The table wants an Error, so the result is reduced to one. The boolean is dropped here;
         // a call that matched nothing would be caught by the later check that the file changed.
         auto r = m.UpdateAndroidTargetLastKnownADBAddress("p", "S1", "10.0.0.2:5555");
         return r.ok() ? Error(nullptr) : r.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store(file);
    auto m = Manager();
    Error err = c.write(m);
    ASSERT_EQ(err, nullptr) << errors::TextOf(err);
    // The seed is on one line and the store writes indented text, so the bytes differ after any
    // write. This holds even for "set default and back", which ends with the same data it began
    // with.
    ASSERT_NE(Content(), file) << "the operation wrote the file";
    auto config = m.ReadTargetConfig();
    ASSERT_TRUE(config.ok()) << errors::TextOf(config.error());
    ASSERT_EQ(config->Targets.count("here"), 1u);
    EXPECT_EQ(config->Targets.at("here")->Type(), TargetType::Local);
    EXPECT_EQ(config->Default, "here");
    auto def = m.GetTarget("");
    ASSERT_TRUE(def.ok()) << errors::TextOf(def.error());
    EXPECT_EQ((*def)->Type(), TargetType::Local);
    auto named = m.GetTarget("here");
    ASSERT_TRUE(named.ok()) << errors::TextOf(named.error());
  }
}

TEST_F(TargetStoreTest, ReadingFailures) {
  struct Case {
    // A std::string and not a C string, because one case has a NUL byte in the middle and would
    // otherwise end there.
    std::string content;
    std::string code;  // "" when the content reads
    std::string target;
  };
  // Blank text and a bare null read as an empty configuration. Member names match in any letter
  // case ("TARGETS", "Default"), but the value "SSH" is not accepted for "ssh", and a port given
  // as text is not converted. A null record gets its own code, which names the target.
  const std::vector<Case> cases = {
      {" \n\t ", "", ""},
      {"null", "", ""},
      {R"({"TARGETS":{"a":{"type":"ssh","value":{}}},"Default":"a"})", "", ""},
      {"{", "engine.target.config.PARSE_FAILURE", ""},
      {"[]", "engine.target.config.PARSE_FAILURE", ""},
      {R"({"targets":{"a":{"type":"SSH"}}})", "engine.target.config.PARSE_FAILURE", ""},
      {R"({"targets":{"a":{"type":"ssh","value":{"jumps":[{"port":"22"}]}}}})", "engine.target.config.PARSE_FAILURE", ""},
      {R"({"targets":{"a":null}})", "engine.target.config.PARSE_TARGET_FAILURE", "a"},
      // A file cut by a NUL byte (a broken copy, a sparse file) is not read
      // as what precedes it.
      {std::string(R"({"targets":{},"default":""})") + '\0' + R"(,"more":{"a":{"type":"ssh","value":{}}}})",
       "engine.target.config.PARSE_FAILURE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Store(c.content);
    auto config = Manager().ReadTargetConfig();
    if (c.code.empty()) {
      EXPECT_TRUE(config.ok()) << errors::TextOf(config.error());
      continue;
    }
    ASSERT_FALSE(config.ok());
    auto m = message::IsMessage(config.error());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), c.code);
    EXPECT_EQ(m->GetMetadata().at("path"), Path());
    // The message must keep the underlying error, or the reason for the failure would be lost.
    EXPECT_NE(m->Unwrap(), nullptr);
    if (!c.target.empty()) { EXPECT_EQ(m->GetMetadata().at("target"), c.target); }
  }

  // A configuration "file" that is a directory cannot be read.
  std::filesystem::remove(Path());
  std::filesystem::create_directories(Path());
  EXPECT_EQ(CodeOf(Manager().ReadTargetConfig().error()), "engine.target.config.READ_FAILURE");
  std::filesystem::remove(Path());

  // Below a plain file the path cannot even be read.
  testsupport::WriteFile(tmp_ / "plain", "x");
  EXPECT_EQ(CodeOf(TargetManager(tmp_ / "plain/targets.json", nullptr).ReadTargetConfig().error()),
            "engine.target.config.READ_FAILURE");

  // A missing directory that cannot be made (a dangling link is in the way).
  std::filesystem::create_symlink(tmp_ / "nowhere", tmp_ / "dangling");
  TargetManager blocked(tmp_ / "dangling/targets.json", nullptr);
  auto m = message::IsMessage(blocked.ReadTargetConfig().error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.target.config.CREATE_FAILURE");
  EXPECT_EQ(m->GetMetadata().at("path"), tmp_ / "dangling/targets.json");
  EXPECT_EQ(m->GetMetadata().at("parentDir"), tmp_ / "dangling");
  // A changing operation needs the directory for its lock file, so it fails in the same way as a
  // read.
  EXPECT_EQ(CodeOf(blocked.AddTarget("box", SSH("box"))), "engine.target.config.CREATE_FAILURE");
}

TEST_F(TargetStoreTest, GetTargetWithJSONText) {
  auto m = Manager();
  // Text that is valid JSON but cannot describe a target is reported as a format error, not as an
  // unknown name.
  EXPECT_EQ(CodeOf(m.GetTarget("[1]").error()), "engine.target.config.INVALID_FORMAT");
  // A definition that reads as a target is still looked up as a name.
  EXPECT_EQ(CodeOf(m.GetTarget(R"({"host":"h"})").error()), "engine.target.config.DOES_NOT_EXIST");
}

TEST_F(TargetStoreTest, LastKnownADBAddress) {
  auto m = Manager();
  ASSERT_EQ(m.AddTarget("phone", Android("R58M", "1.2.3.4:5555")), nullptr);
  ASSERT_EQ(m.AddTarget("box", SSH("box")), nullptr);

  const ino_t inode = Inode();
  const std::string before = Content();
  auto same = m.UpdateAndroidTargetLastKnownADBAddress("phone", "R58M", "1.2.3.4:5555");
  ASSERT_TRUE(same.ok());
  // True means that the named target with this serial was found, not that the file was written.
  EXPECT_TRUE(*same);
  EXPECT_EQ(Inode(), inode) << "an unchanged address writes nothing";
  EXPECT_EQ(Content(), before);

  // Three ways to miss: "box" is not an Android target, "phone" has another serial, and "missing"
  // does not exist. Each gives false and no error, and the file stays as it was.
  for (const auto& [name, serial] : std::vector<std::pair<std::string, std::string>>{
           {"box", "R58M"}, {"phone", "OTHER"}, {"missing", "R58M"}}) {
    auto r = m.UpdateAndroidTargetLastKnownADBAddress(name, serial, "9.9.9.9:5555");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r) << name << "/" << serial;
  }
  EXPECT_EQ(Content(), before);

  auto changed = m.UpdateAndroidTargetLastKnownADBAddress("phone", "R58M", "5.6.7.8:5555");
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(SameTarget(*m.GetTarget("phone"), Android("R58M", "5.6.7.8:5555")));
  EXPECT_EQ(*m.GetDefaultTargetName(), "phone");
}

TEST_F(TargetStoreTest, VerifierOffersLocalhost) {
  TargetManager m(Path(), std::make_shared<YesVerifier>());
  auto config = m.ReadTargetConfig();
  ASSERT_TRUE(config.ok());
  // No file exists yet. The read itself adds the built-in target and, as no other default is
  // stored, names it the default.
  EXPECT_EQ(config->Default, "localhost");
  ASSERT_EQ(config->Targets.count("localhost"), 1u);
  EXPECT_EQ(config->Targets.at("localhost")->Type(), TargetType::Local);

  ASSERT_EQ(m.AddTarget("box", SSH("box")), nullptr);
  EXPECT_EQ(*m.GetDefaultTargetName(), "box") << "a default of localhost gives way to the first target";
  // The built-in target exists only in what a read returns and must not reach the file, where a
  // record of that name would make later reads fail as in the blocked file above.
  EXPECT_THAT(Content(), ::testing::Not(::testing::HasSubstr("localhost")));
  auto reserved = message::IsMessage(m.RemoveTarget("localhost"));
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->Code(), "engine.target.config.CANNOT_REMOVE_RESERVED");
  // The default may name "localhost" although no record of it is stored; the lookup then resolves
  // it to the built-in local target.
  ASSERT_EQ(m.SetDefaultTarget("localhost"), nullptr);
  EXPECT_THAT(Content(), ::testing::HasSubstr("\"default\": \"localhost\""));
  EXPECT_TRUE(SameTarget(*m.GetTarget(""), std::make_shared<LocalTarget>()));
}

TEST_F(TargetStoreTest, DefaultManagerUsesTheConfigurationDirectory) {
  testsupport::ScopedEnv env("QUVEXD_CONFIG_DIR", Dir());
  auto m = NewDefaultTargetManager();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->TargetConfigFilepath(), Path());
  ASSERT_EQ(m->AddTarget("box", SSH("box")), nullptr);
  EXPECT_TRUE(std::filesystem::exists(Path()));

  // A relative directory is made absolute against the current directory when the manager is
  // created. Only the path is checked, so nothing is written under the working directory.
  testsupport::ScopedEnv relative("QUVEXD_CONFIG_DIR", "rel/cfg");
  auto r = NewDefaultTargetManager();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->TargetConfigFilepath(), std::filesystem::current_path().string() + "/rel/cfg/targets.json");
}

// ---- several writers ----

// Runs `body` in a forked child; the child's exit status is 0 when it
// returned true.
pid_t Spawn(const std::function<bool()>& body) {
  // The child leaves through _exit, which skips destructors and exit handlers, so it does not run
  // the fixture's cleanup or report as a second test program. Failed expectations inside `body`
  // would not reach the parent, so the body reports through its return value.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

// False for a child that a signal ended as well as for a nonzero status. The call also reaps the
// child, so it can be used only once for each pid.
bool ExitedCleanly(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(TargetStoreTest, ConcurrentProcessesKeepEveryChange) {
  ASSERT_EQ(Manager().RemoveAllTargets(), nullptr);
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (const std::string prefix : {"a", "b"}) {
    // The read returns only when no process holds gate[1] open any more. Each child therefore
    // closes its own copy first, and the parent closes the last one after both forks, which
    // releases the two together.
    children.push_back(Spawn([&, prefix] {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // both start together once the gate closes
      auto m = Manager();
      for (int i = 0; i < 50; ++i) {
        if (m.AddTarget(prefix + std::to_string(i), SSH(prefix + std::to_string(i) + ".lab"))) return false;
      }
      return true;
    }));
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) EXPECT_TRUE(ExitedCleanly(pid));
  auto config = Manager().ReadTargetConfig();
  ASSERT_TRUE(config.ok());
  // Two children add 50 targets each under different names. If both could read the same version
  // and then write, the later write would drop the other's target and the count would fall below
  // 100.
  EXPECT_EQ(config->Targets.size(), 100u);
  // The first target stored becomes the default, and it is the first one of whichever child got
  // the lock first.
  EXPECT_THAT(config->Default, ::testing::AnyOf("a0", "b0"));
}

TEST_F(TargetStoreTest, KilledWriterNeverLeavesATornFile) {
  // A file of some size, so that writing it takes more than one step.
  std::string seed = R"({"schema_version":"1.0.0","default":"seed0","targets":{)";
  for (int i = 0; i < 150; ++i) {
    seed += (i ? "," : "") + std::string("\"seed") + std::to_string(i) + R"(":{"type":"ssh","value":{"jumps":[{"host":"seed.lab","port":22}]}})";
  }
  Store(seed + "}}");
  // A fixed seed repeats the same delays on each run, though the exact point at which the child is
  // stopped still depends on scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = Spawn([&] {
      auto w = Manager();
      // The loop has no end; the child stops only when the parent kills it.
      for (int i = 0;; ++i) {
        // The names repeat after 40 rounds, which keeps the file from growing without limit. At i
        // = 41 the name is "t1" again: if it is still stored, the add is refused and the branch
        // below updates it to port 1041.
        const std::string name = "t" + std::to_string(i % 40);
        if (w.AddTarget(name, SSH(name + ".lab", 22 + i))) {
          UpdateTargetFields f{"", (i % 3) == 0, SSH(name + ".lab", 1000 + i)};
          (void)w.UpdateTarget(name, f);
        }
        // Removals make room for later adds: at i = 42 this removes "t7", which round 47 adds
        // again.
        if (i % 7 == 0) (void)w.RemoveTarget("t" + std::to_string((i + 5) % 40));
      }
      return true;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure that it is gone before the file is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto config = Manager().ReadTargetConfig();
    ASSERT_TRUE(config.ok()) << "round " << round << ": " << errors::TextOf(config.error());
    // The child touches only names that begin with "t", so the seeded records must be in every
    // version of the file, old or new.
    ASSERT_EQ(config->Targets.count("seed149"), 1u) << "round " << round << ": targets were lost";
  }
}

TEST_F(TargetStoreTest, WriterDyingBeforeTheReplaceLeavesTheOldFile) {
  auto m = Manager();
  ASSERT_EQ(m.AddTarget("a", SSH("a")), nullptr);
  const std::string before = Content();
  // The points in an atomic write that come before the new file takes the old one's place. Dying
  // at any of them must leave the old content untouched.
  for (const std::string step : {"created", "written", "synced", "closed"}) {
    SCOPED_TRACE(step);
    pid_t pid = Spawn([&] {
      // The hook is set after the fork, so it exists only in the child and the parent's own writes
      // run normally. Returning null lets the write go on to the next step.
      util::testhooks::SetAtomicWriteHook([step](std::string_view at, const std::string&) -> Error {
        if (at == step) ::_exit(9);  // the process ends in the middle of the write
        return nullptr;
      });
      (void)Manager().AddTarget("b", SSH("b"));
      // Reached only if the named step never came up. The status is then 0, which the check for 9
      // below rejects.
      return true;
    });
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
    EXPECT_EQ(Content(), before);
  }
  EXPECT_EQ(m.AddTarget("b", SSH("b")), nullptr) << "the lock went away with the dead writer";
}

TEST_F(TargetStoreTest, WriterWaitsForALockHeldByAnotherProcess) {
  // Besides emptying the store, this creates the lock file, which the child opens without asking
  // for it to be created.
  ASSERT_EQ(Manager().RemoveAllTargets(), nullptr);
  // The child uses the first pipe to say that it has the lock, and the parent uses the second to
  // let it go.
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string lock_path = Path() + ".lock";
  pid_t holder = Spawn([&] {
    int fd = ::open(lock_path.c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
    char c = 'x';
    if (::write(held[1], &c, 1) != 1) return false;
    (void)::read(release[0], &c, 1);
    return true;  // exiting releases the lock
  });
  char c;
  // Without this wait the writer could start before the child has the lock and finish at once.
  ASSERT_EQ(::read(held[0], &c, 1), 1);

  // Atomic because it is read while the writer is still running. add_err is a plain variable and
  // may be read only after the join; it starts as an error so that a writer that never ran cannot
  // pass.
  std::atomic<bool> done{false};
  Error add_err = errors::New("not run");
  std::thread writer([&] {
    add_err = Manager().AddTarget("box", SSH("box"));
    done = true;
  });
  // Far shorter than the default wait of ten seconds, so a writer that is not done is still
  // waiting and has not given up.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done) << "the writer must wait while another process holds the lock";
  EXPECT_EQ(Manager().ReadTargetConfig()->Targets.size(), 0u) << "readers are not held up";
  c = 'r';
  ASSERT_EQ(::write(release[1], &c, 1), 1);
  writer.join();
  EXPECT_TRUE(ExitedCleanly(holder));
  EXPECT_EQ(add_err, nullptr) << errors::TextOf(add_err);
  EXPECT_EQ(Manager().ReadTargetConfig()->Targets.size(), 1u);
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
}

TEST_F(TargetStoreTest, WriterGivesUpAfterItsWait) {
  ASSERT_EQ(Manager().RemoveAllTargets(), nullptr);
  const std::string before = Content();
  int fd = ::open((Path() + ".lock").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another open file description: excludes this process too
  auto err = Manager(100ms).AddTarget("box", SSH("box"));
  auto m = message::IsMessage(err);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.target.config.WRITE_FAILURE");
  EXPECT_EQ(m->GetMetadata().at("path"), Path());
  EXPECT_THAT(errors::TextOf(m->Unwrap()), ::testing::HasSubstr("timed out after 100ms"));
  // Removing all targets takes the same lock, even though it does not need the old content.
  EXPECT_EQ(CodeOf(Manager(100ms).RemoveAllTargets()), "engine.target.config.WRITE_FAILURE");
  EXPECT_EQ(Content(), before);
  ::close(fd);
  // Closing the only descriptor released the lock, so even the short wait is now enough.
  EXPECT_EQ(Manager(100ms).AddTarget("box", SSH("box")), nullptr);
}

// A file of `n` unknown top-level members beside the targets.
std::string ManyMembers(size_t n) {
  // For n = 2 the text is {"default": "", "targets": {},"m0": 0,"m1": 1}. There is no schema
  // version, so the next write adds one member more.
  std::string text = "{\"default\": \"\", \"targets\": {}";
  for (size_t i = 0; i < n; ++i) text += ",\"m" + std::to_string(i) + "\": " + std::to_string(i);
  return text + "}\n";
}

// Adding a target to a file of many members the program does not know keeps
// every one of them once, in its place, and costs about eight times as much
// for eight times the members, not sixty-four: compared with the smaller
// file in the same run.
TEST_F(TargetStoreTest, AddingToAFileOfManyMembersKeepsThemAllInLinearTime) {
  // Measures the add alone, as the file is prepared before the clock is read. The clock counts the
  // processor time of this thread, so waiting for the disk or for other processes does not distort
  // the comparison.
  auto add_cpu = [&](size_t members) {
    Store(ManyMembers(members));
    auto m = Manager();
    timespec a {}, b {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    EXPECT_EQ(m.AddTarget("box", SSH("h")), nullptr);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
  };
  (void)add_cpu(5000);  // warmed up
  double small_cpu = add_cpu(5000);
  // The smallest of three runs is the base, since one slow run would raise the limit and could
  // hide a regression.
  for (int run = 0; run < 2; ++run) small_cpu = std::min(small_cpu, add_cpu(5000));
  const double large_cpu = add_cpu(40000);
  // Eight times the members should cost about 8 times as much if the work is linear and about 64
  // times if it is quadratic. The limit of 24 leaves a factor of three for noise and still tells
  // the two apart.
  EXPECT_LT(large_cpu, small_cpu * 24) << "5,000 members: " << small_cpu << " s, 40,000: " << large_cpu << " s";
  auto doc = util::ParseJSON(Content());
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->size(), 40002u + 1);  // default, targets, schema_version and the members
  size_t next = 0;
  // Relies on the parsed document keeping the order of the file: sorted by name, "m10" would come
  // straight after "m1" and the counter would not match.
  for (const auto& [k, v] : doc->items()) {
    if (k.front() != 'm') continue;
    EXPECT_EQ(k, "m" + std::to_string(next));
    EXPECT_EQ(v, next);
    ++next;
  }
  EXPECT_EQ(next, 40000u);
  // Names that differ only in letter case are one member, as before.
  Store(R"({"default": "", "targets": {}, "Sync": 1, "sync": 2, "SYNC": 3})");
  ASSERT_EQ(Manager().AddTarget("box", SSH("h")), nullptr);
  auto folded = util::ParseJSON(Content());
  ASSERT_TRUE(folded.ok());
  // The first spelling wins with its own value, and the later two are dropped.
  EXPECT_EQ(folded->value("Sync", 0), 1);
  EXPECT_FALSE(folded->contains("sync"));
  EXPECT_FALSE(folded->contains("SYNC"));
}

// Top-level numbers the program does not know are written back as the user
// spelled them, not as the numbers they read as.
TEST_F(TargetStoreTest, UnknownTopLevelNumbersKeepTheirSpelling) {
  // Read as numbers and written again, 1e3 and -0.50 would lose their spelling and the 30-digit
  // integer its precision. "twice" appears with exactly the same name both times, and there the
  // last value is kept, unlike names that differ in case.
  Store("{\"ratio\": 1.0, \"big\":1e3 , \"neg\": -0.50, \"int\": 7, \"huge\": 123456789012345678901234567890,\n"
        " \"text\": \"1.0\", \"twice\": 1, \"twice\": 2.50, \"default\": \"\", \"targets\": {}}\n");
  ASSERT_EQ(Manager().AddTarget("box", SSH("h")), nullptr);
  const std::string text = Content();
  // The expected texts have one space after the colon although "big" was stored without it: the
  // layout is made uniform, and only the spelling of the value is kept.
  for (const char* kept : {R"("ratio": 1.0)", R"("big": 1e3)", R"("neg": -0.50)", R"("int": 7)",
                                  R"("huge": 123456789012345678901234567890)", R"("text": "1.0")",
                                  R"("twice": 2.50)"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
  }
  auto doc = util::ParseJSON(text);
  ASSERT_TRUE(doc.ok()) << errors::TextOf(doc.error());
  EXPECT_TRUE(doc->at("targets").contains("box"));
  // And again: the second rewrite finds what the first wrote.
  ASSERT_EQ(Manager().RemoveTarget("box"), nullptr);
  EXPECT_NE(Content().find(R"("ratio": 1.0)"), std::string::npos) << Content();
}

}  // namespace
}  // namespace lumetra::target
