// Runs the real `quvex` executable with its own home and XDG directories
// and checks the `target` commands against the targets.json they leave.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/ssh/testing_peers.h"
#include "quarv-engine/testsupport/machinelock.h"
#include "quarv-engine/testsupport/net.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using lumetra::testsupport::ReadFile;
using lumetra::testsupport::WriteFile;

using lumetra::clitest::Output;

class TargetCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = lumetra::clitest::IsolatedEnvironment(dir_.path());
    fs::create_directories(ConfigDir());
  }

  std::string ConfigDir() const { return dir_.Join("home/.config/quvexd"); }
  std::string TargetsFile() const { return ConfigDir() + "/targets.json"; }
  std::string Targets() const { return fs::exists(TargetsFile()) ? ReadFile(TargetsFile()) : "<none>"; }
  nlohmann::json TargetsJSON() const { return nlohmann::json::parse(ReadFile(TargetsFile())); }

  // Runs quvex in "work" with only the variables of env_ and standard input
  // closed, or fed from `input`.
  Output Run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    lumetra::clitest::RunOptions o;
    o.workdir = dir_.Join("work");
    o.env = env_;
    o.stdin_data = std::move(input);
    o.close_stdin = true;
    o.scratch = dir_.Join("");
    return lumetra::clitest::RunProgram(QUVEX_BINARY, args, o);
  }

  // The stored record of `name` ({"type":..., "value":...}).
  nlohmann::json Stored(const std::string& name) const {
    nlohmann::json all = TargetsJSON();
    for (const char* key : {"targets", "Targets"}) {
      if (all.contains(key) && all[key].contains(name)) return all[key][name];
    }
    return nullptr;
  }

  static std::string CodeOf(const Output& r) {
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("error") || j["error"].is_null()) return "";
    return j["error"].value("message_code", "");
  }
  static std::string MetaOf(const Output& r, const std::string& key) {
    auto j = nlohmann::json::parse(r.out);
    return j["error"]["metadata"].value(key, "");
  }

  lumetra::clitest::TempDir dir_;
  std::map<std::string, std::string> env_;
};

std::string CurrentUser() {
  auto u = lumetra::target::CurrentUserName();
  return u.ok() ? *u : "";
}

TEST_F(TargetCmdTest, AddPlainHostStoresOneHopWithDefaults) {
  Output r = Run({"target", "add", "board", "--name", "b"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  nlohmann::json t = Stored("b");
  ASSERT_FALSE(t.is_null()) << Targets();
  EXPECT_EQ(t["type"], "ssh");
  auto jumps = t["value"]["jumps"];
  ASSERT_EQ(jumps.size(), 1u) << t.dump();
  EXPECT_EQ(jumps[0]["host"], "board");
  EXPECT_EQ(jumps[0]["port"], 22);
  EXPECT_EQ(jumps[0]["username"], CurrentUser());
  EXPECT_EQ(jumps[0].value("private_key_filename", ""), "");
  EXPECT_EQ(jumps[0]["authentication_method"], "key");
  EXPECT_EQ(jumps[0]["host_key_policy"], "ask");
  // The first stored target becomes the default.
  EXPECT_EQ(TargetsJSON().value("default", TargetsJSON().value("Default", "")), "b") << Targets();
}

// The user's targets.json, a 0640 link into their dotfiles holding a member
// this program does not know: `target add` and `target remove` keep the
// link, the mode, the member and the final line break.
TEST_F(TargetCmdTest, AddAndRemoveKeepTheUsersTargetsFile) {
  const std::string real = dir_.Join("home/dotfiles/targets.json");
  fs::create_directories(fs::path(real).parent_path());
  WriteFile(real, R"({"default":"box","targets":{"box":{"type":"ssh","note":"rack 4","value":{"jumps":[)"
                  R"({"host":"h","port":22,"username":"u","private_key_filename":"","host_key_policy":"strict",)"
                  R"("authentication_method":"key"}]}}}})"
                  "\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_symlink(real, TargetsFile());

  Output add = Run({"target", "add", "board", "--name", "b"});
  ASSERT_EQ(add.code, 0) << add.out << add.err;
  Output remove = Run({"target", "remove", "b"});
  ASSERT_EQ(remove.code, 0) << remove.out << remove.err;

  EXPECT_TRUE(fs::is_symlink(TargetsFile()));
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0640));
  const std::string text = ReadFile(real);
  EXPECT_EQ(text.back(), '\n');
  auto box = Stored("box");
  EXPECT_EQ(box.value("note", ""), "rack 4") << text;
  EXPECT_EQ(box["value"]["jumps"][0]["host"], "h");
  EXPECT_TRUE(Stored("b").is_null()) << text;

  // A file of its own, not a link, keeps its mode as well.
  fs::remove(TargetsFile());
  fs::copy_file(real, TargetsFile());
  ASSERT_EQ(::chmod(TargetsFile().c_str(), 0640), 0);
  ASSERT_EQ(Run({"target", "add", "board", "--name", "c"}).code, 0);
  EXPECT_EQ(fs::status(TargetsFile()).permissions(), fs::perms(0640));
  EXPECT_EQ(ReadFile(TargetsFile()).back(), '\n');
}

// Members of targets.json this program does not know, at its top and in a
// record, stay through `target add`, `target default` and `target update`,
// a rename included.
TEST_F(TargetCmdTest, AddDefaultAndUpdateKeepMembersTheProgramDoesNotKnow) {
  WriteFile(TargetsFile(), R"({"sync":{"peer":"laptop"},"default":"box","targets":{"box":{"type":"ssh","note":"rack 4",)"
                           R"("value":{"jumps":[{"host":"h","port":22,"username":"u","private_key_filename":"",)"
                           R"("host_key_policy":"strict","authentication_method":"key"}]}}}})"
                           "\n");
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"add", {"target", "add", "board", "--name", "b"}},
      {"default", {"target", "default", "b"}},
      {"update", {"target", "update", "box", "--host-key-policy", "ask"}},
      {"rename", {"target", "update", "box", "--name", "rack"}},
  };
  for (const auto& [what, args] : steps) {
    SCOPED_TRACE(what);
    Output r = Run(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string text = ReadFile(TargetsFile());
    EXPECT_EQ(TargetsJSON()["sync"], nlohmann::json({{"peer", "laptop"}})) << text;
    auto box = Stored(what == "rename" ? "rack" : "box");
    EXPECT_EQ(box.value("note", ""), "rack 4") << text;
    EXPECT_EQ(box["value"]["jumps"][0]["host"], "h") << text;
  }
  EXPECT_TRUE(Stored("box").is_null()) << Targets();
}

// A targets.json an editor saved with a byte order mark and Windows line
// ends keeps both through a write, and still reads.
TEST_F(TargetCmdTest, AWriteKeepsTheByteOrderMarkAndLineEndsOfTheFile) {
  struct Case {
    const char* name;
    bool bom;
    bool crlf;
  };
  for (const Case& c : std::vector<Case>{{"BOM and CRLF", true, true}, {"BOM", true, false}, {"CRLF", false, true},
                                          {"neither", false, false}}) {
    SCOPED_TRACE(c.name);
    const std::string nl = c.crlf ? "\r\n" : "\n";
    WriteFile(TargetsFile(), std::string(c.bom ? "\xEF\xBB\xBF" : "") + "{" + nl + R"(  "default": "",)" + nl +
                                 R"(  "targets": {})" + nl + "}" + nl);
    Output r = Run({"target", "add", "board", "--name", "b"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string text = ReadFile(TargetsFile());
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0) == 0, c.bom) << text;
    size_t lf = 0, crlf = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n') continue;
      ++lf;
      if (i > 0 && text[i - 1] == '\r') ++crlf;
    }
    EXPECT_GT(lf, 3u);
    EXPECT_EQ(crlf, c.crlf ? lf : 0u) << text;
    EXPECT_EQ(text.substr(text.size() - nl.size()), nl);
    EXPECT_FALSE(Stored("b").is_null()) << text;
    Output list = Run({"target", "list"});
    EXPECT_EQ(list.code, 0) << list.out << list.err;
    EXPECT_THAT(list.out, ::testing::HasSubstr("board")) << list.out;
  }
}

// A targets.json of 100,000 nested lists is refused as unreadable by every
// command that reads it; none of them crashes.
TEST_F(TargetCmdTest, ADeeplyNestedTargetsFileIsRefusedNotACrash) {
  const std::string deep = "{\"targets\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  WriteFile(TargetsFile(), deep);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "target", "list"}, {"--json", "target", "add", "board", "--name", "b"}}) {
    SCOPED_TRACE(args[2]);
    Output r = Run(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(CodeOf(r), "engine.target.config.READ_FAILURE") << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("nesting deeper than 512 levels")) << r.out;
  }
  EXPECT_EQ(ReadFile(TargetsFile()), deep);
}

// Each refusal of the targets file says which file and why, in the text
// output as in the JSON form, for the commands that read it and those that
// write it; the file stays as it was.
TEST_F(TargetCmdTest, AStoreRefusalShowsItsReasonWithoutJSONToo) {
  const uid_t user = 65534;
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
    bool writes_only = false;  // only a command that writes is refused
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(TargetsFile().c_str(), 0600), 0); },
       TargetsFile() + " is not a regular file (it is a FIFO)"},
      {"directory", [&] { fs::create_directories(TargetsFile()); }, TargetsFile() + " is not a regular file"},
      {"too deep",
       [&] { WriteFile(TargetsFile(), "{\"targets\":" + std::string(600, '[') + std::string(600, ']') + "}"); },
       "JSON nesting deeper than 512 levels"},
      {"read-only",
       [&] {
         WriteFile(TargetsFile(), "{}\n");
         ASSERT_EQ(::chmod(TargetsFile().c_str(), 0444), 0);
       },
       TargetsFile() + " is read-only", true},
      {"link another user controls",
       [&] {
         fs::create_symlink(dir_.Join("elsewhere.json"), TargetsFile());
         for (const std::string& p : {dir_.Join("home"), dir_.Join("home/.config"), ConfigDir()}) {
           ASSERT_EQ(::chown(p.c_str(), user, user), 0) << p;
         }
         ASSERT_EQ(::lchown(TargetsFile().c_str(), user, user), 0);
       },
       "is a symbolic link", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // a second user's folder needs root to make
    fs::remove_all(ConfigDir());
    fs::create_directories(ConfigDir());
    c.plant();
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"target", "list"}, {"target", "add", "board", "--name", "b"}}) {
      if (c.writes_only && command[1] == "list") continue;
      for (bool json : {false, true}) {
        SCOPED_TRACE(command[1] + (json ? " --json" : ""));
        std::vector<std::string> args = command;
        if (json) args.insert(args.begin(), "--json");
        Output r = Run(args);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.reason)) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("engine.target.config.")) << r.out;
        if (!json) {
          EXPECT_THAT(r.out, HasSubstr("\nDetails:\n  ")) << r.out;
        }
      }
    }
    if (c.writes_only) {
      EXPECT_EQ(ReadFile(TargetsFile()), "{}\n");
    }
  }
}

// A configuration folder linked into the dotfiles whose targets.json is a
// relative link: the link is read from the folder it really lies in, so the
// target lands in the file the user reads back, not beside the folder link.
TEST_F(TargetCmdTest, ARelativeLinkInALinkedFolderEditsTheFileItNames) {
  fs::remove_all(ConfigDir());
  const std::string dotfiles = dir_.Join("home/dotfiles");
  fs::create_directories(dotfiles + "/quvexd");
  fs::create_directories(dotfiles + "/shared");
  fs::create_directories(dir_.Join("home/.config/shared"));
  const std::string decoy = dir_.Join("home/.config/shared/targets.json");
  WriteFile(decoy, "{}\n");
  WriteFile(dotfiles + "/shared/targets.json", "{}\n");
  fs::create_symlink("../dotfiles/quvexd", ConfigDir());
  fs::create_symlink("../shared/targets.json", dotfiles + "/quvexd/targets.json");

  Output add = Run({"target", "add", "board", "--name", "b"});
  ASSERT_EQ(add.code, 0) << add.out << add.err;
  Output list = Run({"target", "list", "--json"});
  ASSERT_EQ(list.code, 0) << list.out << list.err;
  EXPECT_THAT(list.out, HasSubstr("\"b\"")) << list.out;
  EXPECT_THAT(ReadFile(dotfiles + "/shared/targets.json"), HasSubstr("\"board\""));
  EXPECT_EQ(ReadFile(decoy), "{}\n");
  EXPECT_TRUE(fs::is_symlink(dotfiles + "/quvexd/targets.json"));
  EXPECT_TRUE(fs::is_symlink(ConfigDir()));
}

// Root with a user's home (sudo -E): a link the user planted is not
// followed, whatever it names, and nothing of root's is read or replaced;
// the lock file beside it is not made through a link either.
TEST_F(TargetCmdTest, RootWithAUsersHomeFollowsNoLinkThatUserPlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  const uid_t user = 65534;
  const std::string vault = dir_.Join("vault");
  fs::create_directories(vault);
  ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
  const std::string secret = vault + "/secret";
  WriteFile(secret, "root:x:0:0::/root:/bin/sh\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string link;  // planted in the user's configuration folder
    std::string to;
  };
  const std::vector<Case> cases = {
      {"targets.json to root's file", "targets.json", secret},
      {"relative", "targets.json", "../../../vault/secret"},
      {"lock file to a new root file", "targets.json.lock", vault + "/made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ConfigDir());
    fs::create_directories(ConfigDir());
    fs::create_symlink(c.to, ConfigDir() + "/" + c.link);
    for (const std::string& p : {dir_.Join("home"), dir_.Join("home/.config"), ConfigDir()}) {
      ASSERT_EQ(::chown(p.c_str(), user, user), 0) << p;
    }
    ASSERT_EQ(::lchown((ConfigDir() + "/" + c.link).c_str(), user, user), 0);
    Output add = Run({"--json", "target", "add", "board", "--name", "b"});
    EXPECT_NE(add.code, 0) << add.out << add.err;
    EXPECT_THAT(add.out, HasSubstr("is a symbolic link")) << add.out << add.err;
    EXPECT_EQ(ReadFile(secret), "root:x:0:0::/root:/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(vault + "/made"));
  }
  // Without links, the file and its lock root makes there are the user's.
  fs::remove_all(ConfigDir());
  fs::create_directories(ConfigDir());
  ASSERT_EQ(::chown(ConfigDir().c_str(), user, user), 0);
  Output add = Run({"target", "add", "board", "--name", "b"});
  ASSERT_EQ(add.code, 0) << add.out << add.err;
  for (const std::string& p : {TargetsFile(), TargetsFile() + ".lock"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, user) << p;
  }
}

// `target add --provision-key` as root with a user's home: the key folder
// the user linked to a root-only folder gets no key written into it, and a
// key folder and pair root makes afresh there are the user's.
TEST_F(TargetCmdTest, RootProvisioningAKeyInAUsersHomeFollowsNoLinkThatUserPlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  const uid_t user = 65534;
  const std::string vault = dir_.Join("vault");
  auto own = [&](bool with_link) {
    fs::remove_all(ConfigDir());
    fs::remove_all(vault);
    fs::create_directories(vault);
    ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
    fs::create_directories(ConfigDir());
    if (with_link) fs::create_symlink(vault, ConfigDir() + "/ssh");
    for (const std::string& p : {dir_.Join("home"), dir_.Join("home/.config"), ConfigDir(), ConfigDir() + "/ssh"}) {
      if (fs::exists(fs::symlink_status(p))) {
        ASSERT_EQ(::lchown(p.c_str(), user, user), 0) << p;
      }
    }
  };
  // Nothing listens on port 1: the command ends after making the pair.
  const std::vector<std::string> add = {"--json", "target", "add", "someone@127.0.0.1:1", "--provision-key",
                                        "--host-key-policy", "accept-new", "--name", "k"};
  own(true);
  Output linked = Run(add);
  EXPECT_NE(linked.code, 0) << linked.out << linked.err;
  EXPECT_THAT(linked.out, HasSubstr(ConfigDir() + "/ssh is a symbolic link that user 65534 controls"))
      << linked.out << linked.err;
  EXPECT_TRUE(fs::is_empty(vault)) << "root wrote into the folder the user's link names";
  EXPECT_TRUE(fs::is_symlink(ConfigDir() + "/ssh"));

  // Made afresh, the key folder is the user's; the pair made in it goes
  // again when the provisioning fails (nothing listens on port 1).
  own(false);
  Output fresh = Run(add);
  EXPECT_NE(fresh.code, 0) << fresh.out << fresh.err;
  size_t keys = 0;
  for (const auto& e : fs::directory_iterator(ConfigDir() + "/ssh")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    EXPECT_EQ(st.st_uid, user) << e.path();
    if (e.path().extension() != ".pub" && e.path().filename() != "known_hosts") {
      ++keys;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    }
  }
  EXPECT_EQ(keys, 0u);
  struct stat st {};
  ASSERT_EQ(::stat((ConfigDir() + "/ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Without --name the command asks nothing: a closed standard input still
// stores the target under a generated name.
TEST_F(TargetCmdTest, AddWithoutANameGeneratesOneAndReadsNoInput) {
  Output r = Run({"target", "add", "board"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  auto targets = TargetsJSON()["targets"];
  ASSERT_EQ(targets.size(), 1u) << Targets();
  const std::string name = targets.begin().key();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(targets[name]["value"]["jumps"][0]["host"], "board");
  EXPECT_EQ(TargetsJSON().value("default", ""), name);
  // A second one gets a name of its own.
  ASSERT_EQ(Run({"target", "add", "board"}).code, 0);
  EXPECT_EQ(TargetsJSON()["targets"].size(), 2u) << Targets();
}

TEST_F(TargetCmdTest, SchemePrefixAndJumpsAndAndroidForms) {
  ASSERT_EQ(Run({"target", "add", "ssh://root@board:2222", "--name", "a"}).code, 0);
  ASSERT_EQ(Run({"target", "add", "root@board:2222", "--name", "b"}).code, 0);
  EXPECT_EQ(Stored("a"), Stored("b"));
  EXPECT_EQ(Stored("a")["value"]["jumps"][0]["port"], 2222);

  ASSERT_EQ(Run({"target", "add", "board", "--jump", "gw1", "--jump", "gw2", "--name", "j",
                 "--host-key-policy", "strict"})
                .code,
            0);
  auto jumps = Stored("j")["value"]["jumps"];
  ASSERT_EQ(jumps.size(), 3u);
  EXPECT_EQ(jumps[0]["host"], "gw1");
  EXPECT_EQ(jumps[1]["host"], "gw2");
  EXPECT_EQ(jumps[2]["host"], "board");
  for (const auto& hop : jumps) EXPECT_EQ(hop["host_key_policy"], "strict");

  ASSERT_EQ(Run({"target", "add", "android://R58M12345@phone:5555", "--name", "p"}).code, 0);
  auto p = Stored("p");
  EXPECT_EQ(p["type"], "android");
  EXPECT_EQ(p["value"]["serial_number"], "R58M12345");
  EXPECT_EQ(p["value"]["device_ip_address"], "phone:5555");
  EXPECT_FALSE(p["value"].contains("last_known_adb_address"));
  ASSERT_EQ(Run({"target", "add", "android://R58M12345", "--name", "q"}).code, 0);
  EXPECT_FALSE(Stored("q")["value"].contains("device_ip_address")) << Stored("q").dump();
}

// Every refused add names its reason and leaves targets.json as it was.
TEST_F(TargetCmdTest, RefusedAddsLeaveStoreByteIdentical) {
  ASSERT_EQ(Run({"target", "add", "existing", "--name", "existing"}).code, 0);
  const std::string before = Targets();
  struct Case {
    std::vector<std::string> args;
    std::string code;
    std::string meta_key;
    std::string meta_value;
  };
  const std::vector<Case> cases = {
      {{"SSH://board"}, "common.UNSUPPORTED_TARGET_TYPE", "targetType", "SSH"},
      {{"ftp://board"}, "common.UNSUPPORTED_TARGET_TYPE", "targetType", "ftp"},
      {{"board", "--jump", "android://x"}, "common.UNSUPPORTED_TARGET_TYPE", "targetType", "android"},
      {{"board", "--host-key-policy", "Ask"}, "cli.cmd.validation.INVALID_FLAG_VALUE", "value", "Ask"},
      {{"board", "--host-key-policy", ""}, "cli.cmd.validation.INVALID_FLAG_VALUE", "flag", "--host-key-policy"},
      {{"root@board:auth=KEY"}, "cli.cmd.validation.INVALID_AUTH_METHOD", "value", "KEY"},
      {{"root@board:/k/id_rsa:auth=password"}, "cli.cmd.validation.PASSWORD_AUTH_WITH_KEY", "key", "/k/id_rsa"},
      {{"root@board:auth=password", "--find-keys"}, "cli.cmd.validation.PASSWORD_AUTH_UNSUPPORTED_FLAG", "flag",
       "--find-keys"},
      {{"root@board:/k/id:auth=key", "--find-keys"}, "cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS", "flag2",
       "embedded-private-key"},
      {{R"({"type":"local","value":{}})"}, "common.UNSUPPORTED_TARGET_TYPE", "targetType", "local"},
      {{"[1,2]"}, "engine.target.config.INVALID_FORMAT", "", ""},
      {{"board", "--name", "localhost"}, "engine.target.config.NAME_RESERVED", "", ""},
      {{"other", "--name", "existing"}, "engine.target.config.ALREADY_EXISTS", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json", "target", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Output r = Run(args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(CodeOf(r), c.code) << r.out;
    if (!c.meta_key.empty() && !CodeOf(r).empty()) { EXPECT_EQ(MetaOf(r, c.meta_key), c.meta_value) << r.out; }
    EXPECT_EQ(Targets(), before);
  }
  Output r = Run({"target", "add", "a", "b"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("accepts 1 arg(s), received 2"));
}

// A key in the host-key directory is refused as a host key; the directory
// itself is no key file and is refused as one that cannot be read.
TEST_F(TargetCmdTest, HostKeyDirectoryAndTheKeysInIt) {
  if (!fs::is_directory("/etc/ssh")) GTEST_SKIP() << "no /etc/ssh on this machine";
  struct Case {
    std::string key;
    std::string code;
  };
  std::vector<Case> cases = {
      {"/etc/ssh", "engine.ssh.KEY_FILE_NOT_READABLE"},
      {"/etc/ssh/", "engine.ssh.KEY_FILE_NOT_READABLE"},
      {"/etc/ssh/.", "engine.ssh.KEY_FILE_NOT_READABLE"},
  };
  for (const auto& entry : fs::directory_iterator("/etc/ssh")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("ssh_host_") && !name.ends_with(".pub") && entry.is_regular_file()) {
      cases.push_back({entry.path().string(), "engine.ssh.KEY_FILE_INVALID"});
      cases.push_back({"/etc/ssh/../ssh/" + name, "engine.ssh.KEY_FILE_INVALID"});
      break;
    }
  }
  const std::string before = Targets();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Output r = Run({"--json", "target", "add", "root@board:" + c.key + ":auth=key"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(CodeOf(r), c.code) << r.out;
    EXPECT_EQ(Targets(), before);
  }
}

TEST_F(TargetCmdTest, JSONSuccessIsOneEnvelopeLine) {
  Output r = Run({"--json", "target", "add", "board", "--name", "b"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["code"], "0");
  EXPECT_EQ(j["data"], nlohmann::json::object());
}

TEST_F(TargetCmdTest, DefaultFollowsFirstAddAndExplicitChoice) {
  ASSERT_EQ(Run({"target", "add", "one", "--name", "one"}).code, 0);
  ASSERT_EQ(Run({"target", "add", "two", "--name", "two"}).code, 0);
  ASSERT_EQ(Run({"target", "add", "three", "--name", "three", "--default"}).code, 0);
  auto def = [&] { return TargetsJSON().value("default", TargetsJSON().value("Default", "")); };
  EXPECT_EQ(def(), "three");
  Output r = Run({"target", "default", "two"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(def(), "two");
  r = Run({"--json", "target", "default", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(CodeOf(r), "engine.target.config.DOES_NOT_EXIST");
  EXPECT_EQ(def(), "two");
}

TEST_F(TargetCmdTest, AddAndUpdateKeepAStoredLocalDefaultTarget) {
  WriteFile(TargetsFile(), R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
  auto expect_here_default = [&](const char* after) {
    SCOPED_TRACE(after);
    nlohmann::json here = Stored("here");
    EXPECT_EQ(here, (nlohmann::json{{"type", "local"}, {"value", nlohmann::json::object()}})) << Targets();
    EXPECT_EQ(TargetsJSON().value("default", ""), "here") << Targets();
    Output r = Run({"--json", "target", "list"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto data = nlohmann::json::parse(r.out)["data"];
    ASSERT_TRUE(data.contains("here")) << r.out;
    EXPECT_EQ(data["here"]["default"], true) << r.out;
  };
  ASSERT_EQ(Run({"target", "add", "ssh://u@127.0.0.1:42222", "--name", "x"}).code, 0);
  expect_here_default("add");
  Output r = Run({"target", "update", "x", "--host", "u@127.0.0.1:42223"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Stored("x")["value"]["jumps"][0]["port"], 42223);
  expect_here_default("update");
  ASSERT_EQ(Run({"target", "remove", "x"}).code, 0);
  expect_here_default("remove");
}

TEST_F(TargetCmdTest, RemoveOneAllAndRefusals) {
  ASSERT_EQ(Run({"target", "add", "one", "--name", "one"}).code, 0);
  ASSERT_EQ(Run({"target", "add", "two", "--name", "two"}).code, 0);
  ASSERT_EQ(Run({"target", "add", "three", "--name", "three"}).code, 0);

  Output r = Run({"--json", "target", "remove"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(CodeOf(r), "cli.cmd.target.remove.NO_TARGET_SPECIFIED");
  // The built-in localhost is not a stored target on this host, so the store
  // answers that it does not exist; either way nothing is removed.
  r = Run({"--json", "target", "remove", "localhost"});
  EXPECT_THAT(CodeOf(r), ::testing::AnyOf("engine.target.config.CANNOT_REMOVE_RESERVED",
                                          "engine.target.config.DOES_NOT_EXIST"));
  r = Run({"--json", "target", "remove", "nope"});
  EXPECT_EQ(CodeOf(r), "engine.target.config.DOES_NOT_EXIST");

  r = Run({"--json", "target", "remove", "two"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(nlohmann::json::parse(r.out)["data"], nlohmann::json::object());
  EXPECT_TRUE(Stored("two").is_null());
  EXPECT_FALSE(Stored("one").is_null());

  r = Run({"--json", "target", "remove", "--all", "one"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Stored("one").is_null());
  EXPECT_TRUE(Stored("three").is_null());
}

TEST_F(TargetCmdTest, ListShowsSortedAlignedTableWithAuthAndCount) {
  const std::string key = dir_.Join("k");
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + key + "' </dev/null >/dev/null").c_str()), 0);
  const std::string gwjson =
      R"({"type":"ssh","value":{"jumps":[)"
      R"({"host":"gw1","port":22,"username":"ops","authentication_method":"key","host_key_policy":"ignore"},)"
      R"({"host":"gw2","port":2200,"username":"ops","private_key_filename":")" + key + R"(","authentication_method":"key","host_key_policy":"ignore"},)"
      R"({"host":"board","port":22,"username":"root","authentication_method":"password","host_key_policy":"strict"}]}})";
  Output added = Run({"target", "add", gwjson, "--name", "zeta"});
  ASSERT_EQ(added.code, 0) << added.out;
  ASSERT_EQ(Run({"target", "add", "android://R58M12345@phone:5555", "--name", "alpha"}).code, 0);
  ASSERT_EQ(Run({"target", "add", "android://R58M12345", "--name", "mid"}).code, 0);

  Output r = Run({"target", "list"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The first target added (zeta) became the default.
  EXPECT_EQ(r.out,
            "name   default  type     host_key_policy  value\n"
            "alpha  no       android  n/a              R58M12345@phone:5555\n"
            "mid    no       android  n/a              R58M12345\n"
            "zeta   yes      ssh      strict           root@board [password] (via ops@gw2:2200 [key=" +
                key + "], ops@gw1 [key])\n"
            "\n"
            "3 targets found\n");

  r = Run({"--json", "target", "list"});
  ASSERT_EQ(r.code, 0);
  auto data = nlohmann::json::parse(r.out)["data"];
  EXPECT_EQ(data["zeta"]["default"], true);
  EXPECT_EQ(data["mid"]["value"], (nlohmann::json{{"serial_number", "R58M12345"}}));
  // Keys in byte order at every level.
  EXPECT_LT(r.out.find("\"alpha\""), r.out.find("\"mid\""));
  EXPECT_LT(r.out.find("\"default\""), r.out.find("\"type\""));
  const size_t hop = r.out.find("\"authentication_method\"");
  size_t at = hop;
  for (const char* key : {"\"host\"", "\"host_key_policy\"", "\"port\"", "\"private_key_filename\"", "\"username\""}) {
    const size_t next = r.out.find(key, hop);
    EXPECT_LT(at, next) << key << " " << r.out;
    at = next;
  }

  ASSERT_EQ(Run({"target", "remove", "--all"}).code, 0);
  EXPECT_EQ(Run({"target", "list"}).out, "0 targets found\n");
}

// `target test` through a daemon the command starts on a private port;
// the target's port is closed, so the connection fails.
class TargetTestCmdTest : public TargetCmdTest {
 protected:
  void SetUp() override {
    TargetCmdTest::SetUp();
    port_ = std::to_string(lumetra::testsupport::FreePort());
    fs::create_directories(dir_.Join("home/.ssh"));
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + dir_.Join("home/.ssh/id_ed25519") +
                           "' </dev/null >/dev/null")
                              .c_str()),
              0);
  }
  void TearDown() override { Run({"-p", port_, "daemon", "stop", "--force"}); }
  std::string port_;
};

TEST_F(TargetTestCmdTest, ClosedPortReportsFailureAndExitsZero) {
  Output r = Run({"-p", port_, "--json", "target", "test"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(CodeOf(r), "engine.target.config.MISSING_DEFAULT") << r.out;
  r = Run({"-p", port_, "target", "test", "a", "b"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("received 2"));

  const std::string closed = std::to_string(lumetra::testsupport::FreePort());
  ASSERT_EQ(Run({"target", "add", "me@127.0.0.1:" + closed, "--name", "closed", "--host-key-policy", "ignore"}).code,
            0);
  r = Run({"-p", port_, "target", "test"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string report = r.out.substr(std::min(r.out.size(), r.out.find("Testing target: closed\n")));
  EXPECT_THAT(report, ::testing::StartsWith("Testing target: closed\n  Target Connection - Fail\n\n"
                                            "Test completed with 1 error(s):\n\n  [Error]: "))
      << r.out;

  r = Run({"-p", port_, "--json", "target", "test", "closed"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Testing target")));
  auto j = nlohmann::json::parse(r.out.substr(r.out.find('{')));
  EXPECT_EQ(j["code"], "0");
  EXPECT_EQ(j["data"]["connection"]["status"], 1);
  EXPECT_FALSE(j["data"]["connection"]["error"].is_null());
}

// Against a real sshd: a strict policy that meets an unknown host key fails
// the connection test, which is reported and ends with success; the ask
// policy's host-key question with a redirected standard input is answered
// from it without being printed.
TEST_F(TargetTestCmdTest, HostKeyOutcomesAgainstARealSshd) {
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "no sshd";
  lumetra::ssh::testing::Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(dir_.Join("home/.ssh/id_ed25519.pub"));
  WriteFile(dir_.Join("home/.ssh/known_hosts"), "");
  const std::string login = CurrentUser() + "@127.0.0.1:" + std::to_string(sshd.port());
  ASSERT_EQ(Run({"target", "add", login, "--name", "strict", "--host-key-policy", "strict"}).code, 0);
  ASSERT_EQ(Run({"target", "add", login, "--name", "ask", "--host-key-policy", "ask"}).code, 0);

  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"-p", port_, "target", "test", "strict"};
    if (json) args.insert(args.begin() + 2, "--json");
    Output r = Run(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err << sshd.Log();
    if (json) {
      auto j = nlohmann::json::parse(r.out.substr(r.out.find('{')));
      EXPECT_EQ(j["code"], "0");
      EXPECT_EQ(j["data"]["connection"]["status"], 1) << r.out;
    } else {
      EXPECT_THAT(r.out, HasSubstr("Testing target: strict\n  Target Connection - Fail\n")) << r.out;
    }
  }

  Output r = Run({"-p", port_, "target", "test", "ask"}, std::string("yes\n"));
  EXPECT_EQ(r.code, 0) << r.out << r.err << sshd.Log();
  EXPECT_THAT(r.out, HasSubstr("Testing target: ask\n  Target Connection - Success\n")) << r.out;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("authenticity"))) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("(yes/no/[fingerprint])"))) << r.out << r.err;
  // The answer was taken: the key is known now.
  EXPECT_THAT(ReadFile(dir_.Join("home/.ssh/known_hosts")), HasSubstr(sshd.HostKeyLine()));
}

// A key with a passphrase: the passphrase given once on redirected input
// logs in, and the connection test passes on that login without asking
// again.
TEST_F(TargetTestCmdTest, PassphraseProtectedKeyIsAskedOnceAndTheTestPasses) {
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "no sshd";
  const std::string passphrase = "pp-marker-" + std::to_string(::getpid());
  const std::string key = dir_.Join("home/.ssh/id_locked");
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '" + passphrase + "' -f '" + key + "' </dev/null >/dev/null")
                            .c_str()),
            0);
  lumetra::ssh::testing::Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(key + ".pub");
  const std::string hop = R"({"type":"ssh","value":{"jumps":[{"host":"127.0.0.1","port":)" +
                          std::to_string(sshd.port()) + R"(,"username":")" + CurrentUser() +
                          R"(","private_key_filename":")" + key +
                          R"(","authentication_method":"key","host_key_policy":"ignore"}]}})";
  ASSERT_EQ(Run({"target", "add", hop, "--name", "keyt"}).code, 0);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"-p", port_, "target", "test", "keyt"};
    if (json) args.insert(args.begin() + 2, "--json");
    Output r = Run(args, passphrase + "\n");
    EXPECT_EQ(r.code, 0) << r.out << r.err << sshd.Log();
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("KEY_FILE_NOT_PARSABLE"))) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(passphrase)));
    if (json) {
      auto j = nlohmann::json::parse(r.out.substr(r.out.find('{')), nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << r.out;
      EXPECT_EQ(j["data"]["connection"]["status"], 0) << r.out;
    } else {
      EXPECT_THAT(r.out, HasSubstr("Testing target: keyt\n  Target Connection - Success\n")) << r.out;
    }
    Run({"-p", port_, "daemon", "stop", "--force"});  // the next round logs in afresh
  }
}

// A passphrase asked for with standard input already at its end is no
// answer: the report says so once, instead of three wrong passphrases.
TEST_F(TargetTestCmdTest, APassphraseAskedOfAnEndedInputIsNoAnswer) {
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "no sshd";
  const std::string key = dir_.Join("home/.ssh/id_locked");
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N 'pp-x' -f '" + key + "' </dev/null >/dev/null").c_str()), 0);
  lumetra::ssh::testing::Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(key + ".pub");
  const std::string hop = R"({"type":"ssh","value":{"jumps":[{"host":"127.0.0.1","port":)" +
                          std::to_string(sshd.port()) + R"(,"username":")" + CurrentUser() +
                          R"(","private_key_filename":")" + key +
                          R"(","authentication_method":"key","host_key_policy":"ignore"}]}})";
  ASSERT_EQ(Run({"target", "add", hop, "--name", "keyt"}).code, 0);
  Output r = Run({"-p", port_, "target", "test", "keyt"}, std::string());
  const std::string all = r.out + r.err;
  EXPECT_THAT(all, HasSubstr("received no answer to a question: the input ended first")) << all;
  EXPECT_THAT(all, Not(HasSubstr("incorrect for every attempt"))) << all;
}

// A login that fails after its questions were answered is the outcome of the
// test: the report names why it failed, and the daemon does not dial again
// without the answers (which could only end in the key being unreadable
// without its passphrase).
TEST_F(TargetTestCmdTest, FailedLoginIsReportedWithoutASecondDial) {
  if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "no sshd";
  const std::string passphrase = "pp-right-" + std::to_string(::getpid());
  const std::string authorized = dir_.Join("home/.ssh/id_locked");
  const std::string refused = dir_.Join("home/.ssh/id_refused");
  for (const std::string& key : std::vector<std::string>{authorized, refused}) {
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '" + passphrase + "' -f '" + key + "' </dev/null >/dev/null")
                              .c_str()),
              0);
  }
  lumetra::ssh::testing::Sshd sshd;
  ASSERT_TRUE(sshd.Up());
  sshd.Authorize(authorized + ".pub");
  WriteFile(dir_.Join("home/.ssh/known_hosts"), "");
  auto hop = [&](const std::string& key, const std::string& policy) {
    return R"({"type":"ssh","value":{"jumps":[{"host":"127.0.0.1","port":)" + std::to_string(sshd.port()) +
           R"(,"username":")" + CurrentUser() + R"(","private_key_filename":")" + key +
           R"(","authentication_method":"key","host_key_policy":")" + policy + R"("}]}})";
  };
  ASSERT_EQ(Run({"target", "add", hop(authorized, "ignore"), "--name", "locked"}).code, 0);
  ASSERT_EQ(Run({"target", "add", hop(refused, "ignore"), "--name", "refused"}).code, 0);
  // An unknown host key is asked about before the key: the piped
  // passphrase is no answer to that question.
  ASSERT_EQ(Run({"target", "add", hop(authorized, "ask"), "--name", "unknown-host"}).code, 0);

  struct Case {
    const char* target;
    std::string input;
    std::string code;  // the login's own failure
  };
  const std::vector<Case> cases = {
      {"locked", "wrong-" + passphrase + "\n", "engine.conductor.ssh.KEY_FILE_INCORRECT_PASSPHRASE_FOR_TARGET"},
      {"refused", passphrase + "\n", "engine.conductor.ssh.DIRECT_CONN_FAILED_KEY_AUTH"},
      {"unknown-host", passphrase + "\n", "cli.service.targetlogin.HOST_KEY_MAX_ATTEMPTS"},
  };
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.target) + (json ? " json" : " text"));
      const int before = lumetra::ssh::testing::Sshd::Count(sshd.Log(), "Connection from ");
      std::vector<std::string> args = {"-p", port_, "target", "test", c.target};
      if (json) args.insert(args.begin() + 2, "--json");
      Output r = Run(args, c.input);
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("KEY_FILE_NOT_PARSABLE"))) << r.out << r.err;
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(passphrase)));
      std::string code;
      if (json) {
        auto j = nlohmann::json::parse(r.out.substr(std::min(r.out.size(), r.out.find('{'))), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["code"], "0") << r.out;
        EXPECT_EQ(j["data"]["connection"]["status"], 1) << r.out;
        ASSERT_TRUE(j["data"]["connection"]["error"].is_object()) << r.out;
        code = j["data"]["connection"]["error"].value("message_code", "");
      } else {
        EXPECT_THAT(r.out, HasSubstr(std::string("Testing target: ") + c.target +
                                     "\n  Target Connection - Fail\n\nTest completed with 1 error(s):\n\n  [Error]: "))
            << r.out;
        const size_t at = r.out.find("[Code]: ");
        if (at != std::string::npos) code = r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
      }
      EXPECT_EQ(code, c.code) << r.out;
      // Every connection the sshd saw for this test was the login's; the
      // login dials the target's port twice (an authentication probe, then
      // the connection), so a second dial would double that.
      const int seen = lumetra::ssh::testing::Sshd::Count(sshd.Log(), "Connection from ") - before;
      EXPECT_LE(seen, 2) << sshd.Log();
    }
  }
}

}  // namespace

namespace {

// ------------------------------------------------------------------ update

class TargetUpdateTest : public TargetCmdTest {
 protected:
  static std::string Hop(const std::string& host, const std::string& policy, const std::string& key = "") {
    std::string hop = R"({"host":")" + host + R"(","port":22,"username":"ops","authentication_method":"key",)" +
                      R"("host_key_policy":")" + policy + "\"";
    if (!key.empty()) hop += R"(,"private_key_filename":")" + key + "\"";
    return hop + "}";
  }
  static std::string SSHJSON(const std::vector<std::string>& hops) {
    std::string j = R"({"type":"ssh","value":{"jumps":[)";
    for (size_t i = 0; i < hops.size(); ++i) j += (i ? "," : "") + hops[i];
    return j + "]}}";
  }
  std::vector<std::string> Policies(const std::string& name) {
    std::vector<std::string> out;
    const nlohmann::json t = Stored(name);
    for (const auto& hop : t["value"]["jumps"]) out.push_back(hop["host_key_policy"]);
    return out;
  }
  std::vector<std::string> Hosts(const std::string& name) {
    std::vector<std::string> out;
    const nlohmann::json t = Stored(name);
    for (const auto& hop : t["value"]["jumps"]) out.push_back(hop["host"]);
    return out;
  }
  std::string Default() { return TargetsJSON().value("default", ""); }
};

using ::testing::ElementsAre;

TEST_F(TargetUpdateTest, RefusalsLeaveTheStoreUnchanged) {
  ASSERT_EQ(Run({"target", "add", SSHJSON({Hop("gw", "ignore"), Hop("board", "ask")}), "--name", "t"}).code, 0);
  ASSERT_EQ(Run({"target", "add", "other", "--name", "other"}).code, 0);
  ASSERT_EQ(Run({"target", "add", "android://R58M12345@phone:5555", "--name", "phone"}).code, 0);
  const std::string before = Targets();
  struct Case {
    std::vector<std::string> args;
    std::string code;
    std::string meta_key;
    std::string meta_value;
  };
  const std::vector<Case> cases = {
      {{"localhost", "--name", "x"}, "common.UPDATE_LOCALHOST", "", ""},
      {{"nope", "--name", "x"}, "engine.target.config.DOES_NOT_EXIST", "", ""},
      {{"t", "--name", "other"}, "engine.target.config.ALREADY_EXISTS", "", ""},
      {{"t", "--host-key-policy", "Strict"}, "cli.cmd.validation.INVALID_FLAG_VALUE", "value", "Strict"},
      {{"t", "--host", "android://X"}, "common.UNSUPPORTED_TARGET_TYPE", "targetType", "android"},
      {{"t", "--jump", "ftp://gw"}, "common.UNSUPPORTED_TARGET_TYPE", "targetType", "ftp"},
      {{"t", "--host", R"({"type":"android","value":{"serial_number":"S"}})"}, "common.UNSUPPORTED_TARGET_TYPE",
       "targetType", "unknown"},
      {{"t", "--host", "root@b:auth=password", "--find-keys"}, "cli.cmd.validation.PASSWORD_AUTH_UNSUPPORTED_FLAG",
       "flag", "--find-keys"},
      {{"t", "--host", "root@b:/k/id:auth=password"}, "cli.cmd.validation.PASSWORD_AUTH_WITH_KEY", "key", "/k/id"},
      {{"phone", "--host", "ssh://x"}, "common.UNSUPPORTED_TARGET_TYPE", "targetType", "ssh"},
      {{"phone", "--host", SSHJSON({Hop("b", "ask")})}, "common.UNSUPPORTED_TARGET_TYPE", "targetType", "unknown"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json", "target", "update"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Output r = Run(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(CodeOf(r), c.code) << r.out;
    if (!c.meta_key.empty()) { EXPECT_EQ(MetaOf(r, c.meta_key), c.meta_value) << r.out; }
    EXPECT_EQ(Targets(), before);
  }
  // Without any flag there is nothing to update (--json alone would count).
  Output r = Run({"target", "update", "t"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("You must specify at least one property to update.")) << r.out << r.err;
  EXPECT_EQ(Targets(), before);
}

TEST_F(TargetUpdateTest, PoliciesChangeOnlyWhenGiven) {
  ASSERT_EQ(Run({"target", "add", SSHJSON({Hop("gw", "ignore"), Hop("board", "ask")}), "--name", "t"}).code, 0);
  const nlohmann::json stored = Stored("t");

  // --json alone is a flag: the target is stored again unchanged.
  Output r = Run({"--json", "target", "update", "t"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["data"], nlohmann::json::object());
  EXPECT_EQ(Stored("t"), stored);

  // A rename keeps every hop's policy: a jump host checked loosely stays as
  // it was and a destination stays "ask".
  r = Run({"target", "update", "t", "--name", "t2"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Stored("t").is_null());
  EXPECT_EQ(Stored("t2"), stored);
  // t was the default (the first target added); the new name is.
  EXPECT_EQ(Default(), "t2");

  ASSERT_EQ(Run({"target", "update", "t2", "--host-key-policy", "strict"}).code, 0);
  EXPECT_THAT(Policies("t2"), ElementsAre("strict", "strict"));
}

TEST_F(TargetUpdateTest, HostAndJumpsReplaceHops) {
  const std::string key = dir_.Join("old");
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + key + "' </dev/null >/dev/null").c_str()), 0);
  Output added = Run(
      {"target", "add", SSHJSON({Hop("gw", "ignore"), Hop("gw1", "ignore"), Hop("board", "accept-new", key)}), "--name", "t"});
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  // New jumps replace all old ones and take the destination's policy.
  ASSERT_EQ(Run({"target", "update", "t", "--jump", "gw2"}).code, 0);
  EXPECT_THAT(Hosts("t"), ElementsAre("gw2", "board"));
  EXPECT_THAT(Policies("t"), ElementsAre("accept-new", "accept-new"));
  EXPECT_EQ(Stored("t")["value"]["jumps"][1]["private_key_filename"], key);

  // A new destination owes nothing to the old one but its policy.
  ASSERT_EQ(Run({"target", "update", "t", "--host", "root@newboard"}).code, 0);
  auto jumps = Stored("t")["value"]["jumps"];
  ASSERT_EQ(jumps.size(), 2u) << jumps.dump();
  EXPECT_EQ(jumps[0]["host"], "gw2");
  EXPECT_EQ(jumps[1]["host"], "newboard");
  EXPECT_EQ(jumps[1]["port"], 22);
  EXPECT_EQ(jumps[1]["username"], "root");
  EXPECT_EQ(jumps[1].value("private_key_filename", ""), "");
  EXPECT_EQ(jumps[1]["authentication_method"], "key");
  EXPECT_EQ(jumps[1]["host_key_policy"], "accept-new");

  // A JSON target replaces the hops as given.
  ASSERT_EQ(Run({"target", "update", "t", "--host", SSHJSON({Hop("solo", "strict")})}).code, 0);
  EXPECT_THAT(Hosts("t"), ElementsAre("solo"));
}

TEST_F(TargetUpdateTest, AndroidHostClearsAddressesAndDefaultFlagMoves) {
  ASSERT_EQ(Run({"target", "add", "first", "--name", "first"}).code, 0);
  ASSERT_EQ(Run({"target", "add",
                 R"({"type":"android","value":{"serial_number":"OLD","last_known_adb_address":"emulator-5554",)"
                 R"("device_ip_address":"phone:5555"}})",
                 "--name", "phone"})
                .code,
            0);
  ASSERT_EQ(Run({"target", "update", "phone", "--host", "android://NEWSERIAL", "--default"}).code, 0);
  EXPECT_EQ(Stored("phone")["value"], (nlohmann::json{{"serial_number", "NEWSERIAL"}}));
  EXPECT_EQ(Default(), "phone");
  ASSERT_EQ(Run({"target", "update", "phone", "--host", "NEW2@10.0.0.2:5555"}).code, 0);
  EXPECT_EQ(Stored("phone")["value"]["device_ip_address"], "10.0.0.2:5555");
}

TEST_F(TargetCmdTest, TargetNameArgumentsCompleteStoredNames) {
  ASSERT_EQ(Run({"target", "add", "one", "--name", "box-one"}).code, 0);
  ASSERT_EQ(Run({"target", "add", "two", "--name", "box-two"}).code, 0);
  ASSERT_EQ(Run({"target", "add", "three", "--name", "lab"}).code, 0);
  for (const std::string sub : {"test", "remove", "default", "info"}) {
    SCOPED_TRACE(sub);
    Output r = Run({"__complete", "target", sub, "box"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::StartsWith("box-one\nbox-two\n:4\n")) << r.out;
    // A second argument is not a target name.
    r = Run({"__complete", "target", sub, "box-one", ""});
    EXPECT_THAT(r.out, ::testing::StartsWith(":4\n")) << r.out;
  }
}

// ------------------------------------------------------------------ list --discover, info

// An adb that lists one device (or none) and answers the serial property.
std::string WriteStubADB(const std::string& path, const std::string& devices) {
  WriteFile(path,
            "#!/bin/sh\n"
            "case \"$*\" in\n"
            "  devices) printf 'List of devices attached\\n" + devices + "\\n' ;;\n"
            "  *getprop*) echo PHYS123 ;;\n"
            "  *) exit 1 ;;\n"
            "esac\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST_F(TargetCmdTest, DiscoverListsAdbDevicesInsteadOfStoredTargets) {
  ASSERT_EQ(Run({"target", "add", "stored", "--name", "stored"}).code, 0);
  Output r = Run({"--json", "--adb-path", dir_.Join("no/adb"), "target", "list", "--discover"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(CodeOf(r), "engine.conductor.adb.ADB_NOT_FOUND") << r.out;

  const std::string adb = WriteStubADB(dir_.Join("adb"), "emulator-5554\\tdevice");
  r = Run({"--adb-path", adb, "target", "list", "--discover"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "name     default  type     host_key_policy  value\n"
            "PHYS123  no       android  n/a              PHYS123\n"
            "\n"
            "1 target found\n");
  r = Run({"--json", "--adb-path", adb, "target", "list", "--discover"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(nlohmann::json::parse(r.out)["data"],
            nlohmann::json::parse(R"({"PHYS123":{"default":false,"type":"android",)"
                                  R"("value":{"last_known_adb_address":"emulator-5554","serial_number":"PHYS123"}}})"));

  WriteStubADB(adb, "");
  r = Run({"--adb-path", adb, "target", "list", "--discover"});
  EXPECT_EQ(r.out, "0 targets found\n");
}

TEST_F(TargetCmdTest, InfoOnUnknownNameFailsBeforeConnecting) {
  // -p names a port nobody serves: the lookup must fail before any start.
  Output r = Run({"--json", "-p", "1", "target", "info", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(CodeOf(r), "engine.target.config.DOES_NOT_EXIST") << r.out << r.err;
  r = Run({"target", "info"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("accepts 1 arg(s), received 0"));
}

}  // namespace

namespace {

// ------------------------------------------------------------------ key provisioning through a real sshd

// A user who logs in with a password, with a home of its own that each test
// empties first. The user is the machine's, so each test holds it against
// other test runs on the machine.
constexpr const char* kProvisionUser = "quvexprovkey";
constexpr const char* kProvisionPassword = "Prov-Key-Pw1";

class ProvisionKeyTest : public TargetTestCmdTest {
 protected:
  void SetUp() override {
    // Adding the user, setting its password and handing it its home take
    // root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create and log in as a user of its own";
    user_lock_.emplace(std::string("user-") + kProvisionUser, lumetra::testsupport::MachineLock::Mode::kExclusive);
    TargetTestCmdTest::SetUp();
    if (::getpwnam(kProvisionUser) == nullptr) {
      std::system((std::string("useradd -m -s /bin/sh ") + kProvisionUser + " >/dev/null 2>&1").c_str());
    }
    passwd* pw = ::getpwnam(kProvisionUser);
    ASSERT_NE(pw, nullptr);
    home_ = pw->pw_dir;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ASSERT_EQ(std::system((std::string("echo '") + kProvisionUser + ":" + kProvisionPassword + "' | chpasswd").c_str()),
              0);
    ResetHome();
    // The user's own authorized_keys (the peer's file serves everyone else).
    sshd_ = std::make_unique<lumetra::ssh::testing::Sshd>(
        "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nMatch User " + std::string(kProvisionUser) +
        "\n  AuthorizedKeysFile .ssh/authorized_keys\n");
    ASSERT_TRUE(sshd_->Up());
  }
  void TearDown() override {
    if (!user_lock_) return;  // skipped before anything was set up
    TargetTestCmdTest::TearDown();
    sshd_.reset();
    // The keys and the deployed tools go with the home's content.
    ResetHome();
    user_lock_.reset();
  }
  void ResetHome() {
    std::error_code ec;
    fs::remove_all(home_, ec);
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), uid_, gid_), 0);
    fs::permissions(home_, fs::perms(0755));
  }
  // Writes a file in the user's home, owned by the user.
  void WriteHomeFile(const std::string& rel, const std::string& data) {
    const std::string path = home_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, data);
    ASSERT_EQ(::chown(fs::path(path).parent_path().c_str(), uid_, gid_), 0);
    ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0);
  }
  std::string Login() const { return std::string(kProvisionUser) + "@127.0.0.1:" + std::to_string(sshd_->port()); }
  Output Provision(const std::string& name, const std::string& policy) {
    return Run({"--json", "target", "add", Login(), "--provision-key", "--host-key-policy", policy, "--name", name},
               std::string(kProvisionPassword) + "\n");
  }
  // Private keys in the key directory.
  std::vector<std::string> PrivateKeys() const {
    std::vector<std::string> keys;
    if (!fs::exists(ConfigDir() + "/ssh")) return keys;
    for (const auto& e : fs::directory_iterator(ConfigDir() + "/ssh")) {
      const std::string n = e.path().filename();
      if (n != "known_hosts" && e.path().extension() != ".pub") keys.push_back(e.path());
    }
    return keys;
  }

  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<lumetra::ssh::testing::Sshd> sshd_;
  std::optional<lumetra::testsupport::MachineLock> user_lock_;
};

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(ProvisionKeyTest, PipedPasswordInstallsAKeyThatTheDaemonThenUses) {
  Output r = Provision("prov", "accept-new");
  ASSERT_EQ(r.code, 0) << r.out << r.err << sshd_->Log();
  EXPECT_EQ(nlohmann::json::parse(r.out)["data"], nlohmann::json::object());

  EXPECT_EQ(ModeOf(ConfigDir() + "/ssh"), 0700u);
  auto keys = PrivateKeys();
  ASSERT_EQ(keys.size(), 1u);
  const std::string key = keys[0];
  EXPECT_THAT(fs::path(key).filename().string(), ::testing::MatchesRegex("[0-9a-f]{12}"));
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_THAT(ReadFile(key), ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  const std::string pub = ReadFile(key + ".pub");
  EXPECT_EQ(ModeOf(key + ".pub"), 0644u);
  EXPECT_THAT(pub, ::testing::MatchesRegex("ssh-rsa [A-Za-z0-9+/]+=*\n"));
  // accept-new recorded the server's key beside the generated one.
  EXPECT_THAT(ReadFile(ConfigDir() + "/ssh/known_hosts"), HasSubstr(sshd_->HostKeyLine()));
  EXPECT_EQ(ModeOf(ConfigDir() + "/ssh/known_hosts"), 0600u);
  // No .ssh before: made private, holding only the new key.
  EXPECT_EQ(ModeOf(home_ + "/.ssh"), 0700u);
  EXPECT_EQ(ReadFile(home_ + "/.ssh/authorized_keys"), pub);
  EXPECT_EQ(ModeOf(home_ + "/.ssh/authorized_keys"), 0600u);
  auto hop = Stored("prov")["value"]["jumps"][0];
  EXPECT_EQ(hop["private_key_filename"], key);
  EXPECT_EQ(hop["authentication_method"], "key");
  EXPECT_EQ(hop["host_key_policy"], "accept-new");

  // The daemon logs in with the key alone: no question can be answered.
  r = Run({"-p", port_, "target", "test", "prov"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Testing target: prov\n  Target Connection - Success\n\nTest completed with 0 errors.\n"));

  // Nothing is deployed in the fresh home yet.
  r = Run({"-p", port_, "target", "prepare", "--check", "--target", "prov"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("[Info]: The target requires preparation."));
  r = Run({"-p", port_, "--json", "target", "prepare", "--check", "--target", "prov"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out.substr(r.out.find('{')))["data"], "DEPLOY") << r.out;

  // Deployed now, and then already in place.
  r = Run({"-p", port_, "target", "prepare", "--target", "prov"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("[Info]")));
  r = Run({"-p", port_, "--json", "target", "prepare", "--target", "prov"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out.substr(r.out.find('{')))["data"], "NO_ACTION") << r.out;

  // The deployed agent lists the target's processes, a sleep of ours among them.
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  r = Run({"-p", port_, "target", "info", "prov", "--pids"});
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string table = r.out.substr(r.out.find("PID"));
  std::istringstream lines(table);
  std::string header, line;
  std::getline(lines, header);
  EXPECT_THAT(header, ::testing::MatchesRegex("PID +name +user name +command line"));
  const size_t name_col = header.find("name"), user_col = header.find("user name"),
               cmd_col = header.find("command line");
  bool found = false, own_command_line = false;
  auto command_of = [&](const std::string& l) {
    const std::string cmd = l.size() > cmd_col ? l.substr(cmd_col) : "";
    return cmd.find_first_not_of(' ') == std::string::npos ? std::string() : cmd;
  };
  while (std::getline(lines, line) && !line.empty()) {
    if (line.rfind(std::to_string(sleeper) + " ", 0) == 0) {
      found = true;
      // Every cell starts under its heading. The agent logs in as the
      // provisioned user, and the sleep is another user's (this test's):
      // listed, but without its command line.
      EXPECT_EQ(line.substr(name_col, 6), "sleep ") << line;
      EXPECT_EQ(line.substr(user_col, CurrentUser().size() + 1), CurrentUser() + " ") << line;
      EXPECT_EQ(command_of(line), "") << line;
    } else if (line.size() > user_col && line.substr(user_col, std::strlen(kProvisionUser) + 1) ==
                                             std::string(kProvisionUser) + " ") {
      // The login's own processes (the agent among them) keep theirs.
      own_command_line = own_command_line || !command_of(line).empty();
    }
  }
  EXPECT_TRUE(found) << r.out;
  EXPECT_TRUE(own_command_line) << r.out;
  // Exactly one table: one heading line. Other processes of the host may
  // carry any text in their command lines, "PID" too.
  EXPECT_EQ(table.find("\n" + header + "\n"), std::string::npos) << r.out;

  r = Run({"-p", port_, "--json", "target", "info", "prov", "--pids"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto procs = nlohmann::json::parse(r.out.substr(r.out.rfind("{\"code\"")))["data"]["info"]["cr-collect-target-pids"]
                   ["Info"]["Pids"]["process"];
  ASSERT_TRUE(procs.is_array()) << r.out;
  EXPECT_TRUE(std::any_of(procs.begin(), procs.end(), [](const nlohmann::json& p) { return p.value("pid", 0u) == 1; }))
      << r.out.substr(0, 2000);

  // The system description of this host.
  r = Run({"-p", port_, "target", "info", "prov"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("OS Family +OS Description +Kernel Version\nLinux +"));
  EXPECT_THAT(r.out, HasSubstr("\nCPU Architecture\n"));
  EXPECT_THAT(r.out, HasSubstr("\ncore_number  cluster_id  "));
}

TEST_F(ProvisionKeyTest, ExistingLineWithoutLineFeedIsKept) {
  WriteHomeFile(".ssh/authorized_keys", "ssh-ed25519 AAAA");
  Output r = Provision("prov", "accept-new");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto keys = PrivateKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(ReadFile(home_ + "/.ssh/authorized_keys"), "ssh-ed25519 AAAA\n" + ReadFile(keys[0] + ".pub"));
  EXPECT_EQ(ModeOf(home_ + "/.ssh/authorized_keys"), 0600u);
  EXPECT_FALSE(fs::exists(home_ + "/.ssh/authorized_keys.bak"));
  EXPECT_FALSE(fs::exists(home_ + "/.ssh/authorized_keys.tmp"));
}

// A password read from an input without end (/dev/zero) is refused once it
// passes the bound, by `target test` of a password target and by
// `target add --provision-key`, in text and JSON, instead of being read for
// ever; nothing is stored.
TEST_F(ProvisionKeyTest, AnEndlessPipedPasswordFailsWithItsOwnMessage) {
  WriteFile(dir_.Join("home/.ssh/known_hosts"), "");
  ASSERT_EQ(Run({"target", "add", Login() + ":auth=password", "--name", "pw", "--host-key-policy", "accept-new"}).code,
            0);
  const std::string before = Targets();
  auto from_zero = [&](std::vector<std::string> args) {
    lumetra::clitest::RunOptions o;
    o.workdir = dir_.Join("work");
    o.env = env_;
    o.stdin_path = "/dev/zero";
    o.scratch = dir_.Join("");
    return lumetra::clitest::RunProgram(QUVEX_BINARY, args, o);
  };
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::vector<std::string>> commands = {
        {"-p", port_, "target", "test", "pw"},
        {"-p", port_, "target", "add", Login(), "--provision-key", "--host-key-policy", "accept-new", "--name", "p2"}};
    for (auto args : commands) {
      if (json) args.insert(args.begin() + 2, "--json");
      SCOPED_TRACE(args[3]);
      Output r = from_zero(args);
      const std::string all = r.out + r.err;
      EXPECT_THAT(all, HasSubstr("stopped reading an answer longer than 4.0 KiB")) << all;
      if (json) { EXPECT_THAT(r.out, HasSubstr("cli.service.targetlogin.ANSWER_TOO_LONG")) << r.out; }
    }
  }
  EXPECT_EQ(Targets(), before);
  EXPECT_FALSE(fs::exists(home_ + "/.ssh"));
}

TEST_F(ProvisionKeyTest, StrictPolicyCannotConnectAndStoresNothing) {
  ASSERT_EQ(Run({"target", "add", "other", "--name", "other"}).code, 0);
  const std::string before = Targets();
  Output r = Provision("prov", "strict");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(CodeOf(r), "cli.service.ssh.keys.CONNECT_WITH_PASSWORD") << r.out;
  EXPECT_EQ(MetaOf(r, "address"), "127.0.0.1:" + std::to_string(sshd_->port()));
  EXPECT_EQ(Targets(), before);
  EXPECT_FALSE(fs::exists(home_ + "/.ssh"));

  // The key pair made for the failed attempt goes with it.
  EXPECT_EQ(PrivateKeys(), std::vector<std::string>{});
  if (fs::exists(ConfigDir() + "/ssh")) {
    for (const auto& e : fs::directory_iterator(ConfigDir() + "/ssh")) {
      EXPECT_NE(e.path().extension(), ".pub") << e.path();
    }
  }

  // Refusals that need no connection: no key is made, none installed.
  const size_t keys_before = PrivateKeys().size();
  for (const std::string name : {"other", "localhost"}) {
    r = Run({"--json", "target", "add", Login(), "--provision-key", "--host-key-policy", "accept-new", "--name", name},
            std::string(kProvisionPassword) + "\n");
    EXPECT_EQ(CodeOf(r), name == "other" ? "engine.target.config.ALREADY_EXISTS" : "engine.target.config.NAME_RESERVED")
        << r.out;
    EXPECT_EQ(PrivateKeys().size(), keys_before);
    EXPECT_FALSE(fs::exists(home_ + "/.ssh"));
  }
  r = Run({"--json", "target", "add", Login(), "--provision-key", "--jump", "gw", "--find-keys"});
  EXPECT_EQ(CodeOf(r), "cli.cmd.validation.PROVISION_KEY_WITH_JUMPS") << r.out;
  r = Run({"--json", "target", "add", Login() + ":/k/id", "--provision-key"});
  EXPECT_EQ(CodeOf(r), "cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS") << r.out;
  EXPECT_EQ(MetaOf(r, "flag2"), "embedded-private-key");
  r = Run({"--json", "target", "add", Login(), "--provision-key", "--find-keys"});
  EXPECT_EQ(MetaOf(r, "flag2"), "--provision-key") << r.out;
  r = Run({"--json", "target", "add", Login() + ":auth=password", "--provision-key"});
  EXPECT_EQ(CodeOf(r), "cli.cmd.validation.PASSWORD_AUTH_UNSUPPORTED_FLAG") << r.out;
  EXPECT_EQ(MetaOf(r, "flag"), "--provision-key");
  EXPECT_EQ(Targets(), before);
}

}  // namespace

namespace {

// ------------------------------------------------------------------ the daemon's key search

class FindKeysTest : public TargetTestCmdTest {
 protected:
  void SetUp() override {
    TargetTestCmdTest::SetUp();
    sshd_.Authorize(dir_.Join("home/.ssh/id_ed25519.pub"));
    ASSERT_TRUE(sshd_.Up());
  }
  std::string Login() const { return CurrentUser() + "@127.0.0.1:" + std::to_string(sshd_.port()); }
  lumetra::ssh::testing::Sshd sshd_;
};

TEST_F(FindKeysTest, AddAndUpdateTakeTheKeysTheDaemonFinds) {
  const std::string found = dir_.Join("home/.ssh/id_ed25519");
  Output r = Run({"-p", port_, "target", "add", Login(), "--find-keys", "--host-key-policy", "ignore", "--name", "f"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Stored("f")["value"]["jumps"][0]["private_key_filename"], found);

  // A key named already is replaced by the search on update.
  const std::string other = dir_.Join("other");
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + other + "' </dev/null >/dev/null").c_str()), 0);
  ASSERT_EQ(Run({"target", "update", "f", "--host", Login() + ":" + other}).code, 0);
  EXPECT_EQ(Stored("f")["value"]["jumps"][0]["private_key_filename"], other);
  r = Run({"-p", port_, "target", "update", "f", "--find-keys"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Stored("f")["value"]["jumps"][0]["private_key_filename"], found);
}

TEST_F(FindKeysTest, ASearchThatFailsStoresNothing) {
  ASSERT_EQ(Run({"target", "add", "other", "--name", "other"}).code, 0);
  const std::string before = Targets();
  const std::string closed = "127.0.0.1:" + std::to_string(lumetra::testsupport::FreePort());
  Output r = Run({"-p", port_, "--json", "target", "add", "me@" + closed, "--find-keys", "--host-key-policy", "ignore"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  auto j = nlohmann::json::parse(r.out.substr(r.out.rfind("{\"code\"")));
  EXPECT_EQ(j["code"], "-1") << r.out;
  EXPECT_EQ(Targets(), before);
  r = Run({"-p", port_, "--json", "target", "update", "other", "--host", "me@" + closed, "--find-keys"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(Targets(), before);
}

}  // namespace

namespace {

// ------------------------------------------------------------------ Android targets through the daemon

TEST_F(TargetTestCmdTest, AndroidTestRecordsTheBridgeAddressTheDaemonReports) {
  const std::string adb = WriteStubADB(dir_.Join("adb"), "emulator-5554\\tdevice");
  ASSERT_EQ(Run({"target", "add", "android://PHYS123", "--name", "phone"}).code, 0);
  Output r = Run({"-p", port_, "--adb-path", adb, "target", "test", "phone"});
  // The stub cannot carry a connection, so the test fails (reported, and
  // the command succeeds); the device was found under its bridge address
  // all the same.
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Testing target: phone\n  Target Connection - Fail\n"));
  EXPECT_EQ(Stored("phone")["value"]["last_known_adb_address"], "emulator-5554") << Targets() << r.out << r.err;
  EXPECT_EQ(Stored("phone")["value"]["serial_number"], "PHYS123");
}

}  // namespace
