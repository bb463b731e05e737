/*
 * Checks the configuration store and its parsing helpers by setting up sources and reading keys
 * back. Most store tests follow one path: write a document into a temporary folder, name it with
 * SetConfigFile, call ReadInConfig, then compare typed reads, sources or the error text. Tests
 * build fresh Store objects rather than using the process-wide one, so registered values do not
 * carry over. Environment variables and the file-found hook are shared by the whole process, so
 * tests must set and clear them with care. The two tests about links need root, because they hand
 * files to other user ids, and skip themselves otherwise.
 */
#include "quarv-cli/configstore/configstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "quarv-engine/testsupport/testsupport.h"

#include "quarv-cli/cmd/clitest/clitest.h"

namespace lumetra::configstore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A flag whose state the test can change after binding: the store asks through the closures, so a
// later write to a field shows in the next read.
struct FakeFlag {
  bool changed = false;
  Value value;
  Value def;
  FlagBinding Binding(const std::string& name) {
    // The closures hold this object's address, so the FakeFlag must stay in place and outlive
    // every read of a store it is bound to.
    return FlagBinding{name, [this] { return changed; }, [this] { return value; }, [this] { return def; }};
  }
};

// The same three keys written in each format.
struct Doc {
  // Serves both as the file name's extension, which selects the parser, and as the test name's
  // suffix.
  std::string ext;
  std::string text;
};
// GoogleTest finds this by argument-dependent lookup and prints the extension for a parameter
// instead of its raw bytes.
void PrintTo(const Doc& d, std::ostream* os) { *os << d.ext; }

const std::vector<Doc>& Documents() {
  // The yaml entry also spells the key Server-Port, writes False and uses a block list, yet must
  // give the same values as the others. This covers the folding of key case and several YAML
  // spellings at once.
  static const std::vector<Doc> docs = {
      {"yml", "server-port: 8000\nlog-level: debug\nenable-jfr-capture: false\nextra: [1, two]\n"},
      {"yaml", "Server-Port: 8000\nlog-level: \"debug\"\nenable-jfr-capture: False\nextra:\n  - 1\n  - two\n"},
      {"json", R"({"server-port": 8000, "log-level": "debug", "enable-jfr-capture": false, "extra": [1, "two"]})"},
      {"toml", "server-port = 8000\nlog-level = 'debug'\nenable-jfr-capture = false\nextra = [1, 'two']\n"},
  };
  return docs;
}

class PrecedenceTest : public ::testing::TestWithParam<Doc> {};

// One key set in every source resolves by the fixed order, whatever the
// file's format.
TEST_P(PrecedenceTest, FlagBeatsEnvironmentBeatsFileBeatsDefault) {
  clitest::TempDir dir;
  clitest::ScopedEnv env;
  // An inherited variable would beat both the file and the default once lookup is on, so the three
  // names must be absent at the start.
  env.Unset("QVTEST_SERVER_PORT");
  env.Unset("QVTEST_LOG_LEVEL");
  env.Unset("QVTEST_ENABLE_JFR_CAPTURE");
  Store s;
  s.SetConfigFile(dir.Write("quvex." + GetParam().ext, GetParam().text));
  s.SetDefault("server-port", 0);
  s.SetDefault("log-level", "info");
  s.SetDefault("enable-jfr-capture", true);
  s.SetDefault("http-port", 0);
  // Not given on the command line, yet holding 9000: that number must stay hidden until changed
  // becomes true. The flag's own default is 0, the same as the registered one.
  FakeFlag flag{false, 9000, 0};
  s.BindFlag("server-port", flag.Binding("--server-port"));
  s.SetEnvPrefix("QVTEST");
  // With the dashes replaced, server-port becomes server_port, and upper-casing and the prefix
  // then make QVTEST_SERVER_PORT.
  s.SetEnvKeyReplacer([](std::string k) {
    for (auto& c : k) c = c == '-' ? '_' : c;
    return k;
  });
  s.AutomaticEnv();

  // Default only (file not read yet).
  EXPECT_EQ(*s.GetInt("server-port"), 0);
  // The registered default and the flag's default are both 0, so only the source shows which of
  // them won.
  EXPECT_EQ(s.SourceOf("server-port"), Source::kDefault);

  ASSERT_EQ(s.ReadInConfig(), nullptr);
  EXPECT_EQ(*s.GetInt("server-port"), 8000);
  EXPECT_EQ(*s.GetString("log-level"), "debug");
  EXPECT_FALSE(*s.GetBool("enable-jfr-capture"));
  EXPECT_EQ(s.Get("extra"), Value::parse(R"([1,"two"])"));
  EXPECT_EQ(s.SourceOf("server-port"), Source::kFile);
  // The file spells the key in lower or mixed case; the lookup must ignore case here too.
  EXPECT_TRUE(s.InConfig("SERVER-PORT"));
  EXPECT_FALSE(s.InConfig("http-port"));

  // Set after both AutomaticEnv and ReadInConfig, so this passes only if the environment is
  // consulted at each read. The text "7000" must also come back as an integer.
  env.Set("QVTEST_SERVER_PORT", "7000");
  EXPECT_EQ(*s.GetInt("server-port"), 7000);
  EXPECT_EQ(s.SourceOf("server-port"), Source::kEnv);

  // No new binding is needed: the store calls the changed closure on each lookup and now takes
  // 9000 over the environment's 7000.
  flag.changed = true;
  EXPECT_EQ(*s.GetInt("server-port"), 9000);
  EXPECT_EQ(s.SourceOf("server-port"), Source::kFlag);

  // The list is a union: extra is known only from the file, http-port only from its default, and
  // server-port appears once although several sources hold it.
  EXPECT_THAT(s.AllKeys(), ElementsAre("enable-jfr-capture", "extra", "http-port", "log-level", "server-port"));
}

// The extension becomes part of the test name, so each one must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Formats, PrecedenceTest, ::testing::ValuesIn(Documents()),
                         [](const auto& info) { return info.param.ext; });

TEST(Store, FlagDefaultIsTheLastResort) {
  Store s;
  // The flag's value and its default differ, so reading false proves that the value of a flag not
  // given is ignored.
  FakeFlag json{false, true, false};
  s.BindFlag("json", json.Binding("--json"));
  EXPECT_EQ(s.Get("json"), Value(false));
  EXPECT_EQ(s.SourceOf("json"), Source::kFlagDefault);
  // A default registered after the binding still ranks above the flag's own default; the order of
  // the two calls does not matter.
  s.SetDefault("json", true);
  EXPECT_EQ(s.Get("json"), Value(true));
  EXPECT_EQ(s.SourceOf("nothing"), Source::kNone);
  EXPECT_TRUE(s.Get("nothing").is_null());
}

TEST(Store, EnvironmentIsOnlyReadAfterItIsTurnedOnAndEmptyCountsAsUnset) {
  clitest::ScopedEnv env;
  Store s;
  s.SetEnvPrefix("QVTEST");
  s.SetDefault("log-level", "info");
  // Without a replacer the dash stays in the variable's name. A shell cannot assign such a name,
  // but the process environment can hold it.
  env.Set("QVTEST_LOG-LEVEL", "trace");
  EXPECT_EQ(*s.GetString("log-level"), "info");
  s.AutomaticEnv();
  EXPECT_EQ(*s.GetString("log-level"), "trace");  // no replacer: "-" stays
  // An empty variable does not hide lower sources, so the read falls through to the registered
  // default.
  env.Set("QVTEST_LOG-LEVEL", "");
  EXPECT_EQ(*s.GetString("log-level"), "info");
  EXPECT_EQ(s.EnvVarName("log-level"), "QVTEST_LOG-LEVEL");
}

TEST(Store, TypedReadsConvertTextsAndRefuseNonsense) {
  clitest::ScopedEnv env;
  Store s;
  s.SetEnvPrefix("QVTEST");
  s.AutomaticEnv();
  s.SetDefault("port", 0);
  s.SetDefault("flag", false);
  env.Set("QVTEST_PORT", " 42 ");
  env.Set("QVTEST_FLAG", "TRUE");
  EXPECT_EQ(*s.GetInt("port"), 42);
  EXPECT_TRUE(*s.GetBool("flag"));
  // Blanks around a number are ignored only by the integer conversion; the text read returns the
  // variable unchanged.
  EXPECT_EQ(*s.GetString("port"), " 42 ");

  env.Set("QVTEST_PORT", "abc");
  auto port = s.GetInt("port");
  ASSERT_FALSE(port.ok());
  // The whole message is compared because it must name the value, the key, the exact variable and
  // the reason.
  EXPECT_EQ(port.error()->Text(),
            "invalid value \"abc\" for the configuration key \"port\" (from environment variable QVTEST_PORT): "
            "not an integer");
  env.Set("QVTEST_FLAG", "maybe");
  EXPECT_FALSE(s.GetBool("flag").ok());
  // A list is refused by the text read, even though ValueText can render one as JSON.
  s.SetDefault("list", Value::array({1}));
  EXPECT_FALSE(s.GetString("list").ok());
  // A floating-point number converts when it is whole, so 2.0 gives 2, while 2.5 below is an error
  // rather than being cut to 2.
  s.SetDefault("float", 2.0);
  EXPECT_EQ(*s.GetInt("float"), 2);
  s.SetDefault("half", 2.5);
  EXPECT_FALSE(s.GetInt("half").ok());
}

TEST(Store, MissingFileIsReportedAsNotFound) {
  clitest::TempDir dir;
  Store s;
  s.SetConfigFile(dir.Join("absent.yml"));
  Error err = s.ReadInConfig();
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(err, ErrConfigFileNotFound()));
  // An empty path yields the same marker as a missing file, so a caller needs only one check for
  // having no configuration.
  s.SetConfigFile("");
  EXPECT_TRUE(errors::Is(s.ReadInConfig(), ErrConfigFileNotFound()));
}

TEST(Store, BrokenFilesAreErrorsNamingTheFileAndPosition) {
  struct Case {
    std::string name;
    std::string content;
    std::string expect;  // after the file name
  };
  std::vector<Case> cases = {
      {"a.yml", "server-port: 1\n  bad: [\n", "line 2, column"},
      {"b.yml", "key: [1, 2\n", "line 2, column 1: "},
      {"c.json", "{\n  \"server-port\": ,\n}", "line 2, column 18: "},
      {"d.toml", "server-port = 1\nlog-level = \n", "line 2, column 13: "},
      {"e.yml", "- just\n- a list\n", "the top level must be a mapping"},
      {"f.json", "[1]", "the top level must be a mapping"},
      {"g.ini", "a=1", "unsupported file type"},
      // Far deeper than any configuration: refused before it becomes a value
      // (whose recursive copies and destruction would exhaust the stack).
      {"h.json", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "JSON nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    clitest::TempDir dir;
    Store s;
    // The a.yml and d.toml documents begin with a valid server-port of 1. Reading 5 afterwards
    // shows that a file which fails halfway contributes nothing.
    s.SetDefault("server-port", 5);
    std::string path = dir.Write(c.name, c.content);
    s.SetConfigFile(path);
    Error err = s.ReadInConfig();
    ASSERT_NE(err, nullptr) << c.name;
    // A broken file must not carry the not-found marker, or a caller that tolerates a missing file
    // would ignore the breakage as well.
    EXPECT_FALSE(errors::Is(err, ErrConfigFileNotFound())) << c.name;
    EXPECT_THAT(err->Text(), HasSubstr("\"" + path + "\": " + c.expect)) << c.name;
    EXPECT_EQ(*s.GetInt("server-port"), 5) << c.name;  // nothing taken from the file
  }
}

TEST(Store, EmptyFileAndDirectory) {
  clitest::TempDir dir;
  Store s;
  // An empty document counts as a mapping without keys, unlike a list, which is refused at the top
  // level.
  s.SetConfigFile(dir.Write("empty.yml", ""));
  EXPECT_EQ(s.ReadInConfig(), nullptr);
  EXPECT_TRUE(s.AllKeys().empty());
  ::mkdir(dir.Join("d.yml").c_str(), 0755);
  // The folder has a supported extension, so the refusal must come from its type and not from its
  // name.
  s.SetConfigFile(dir.Join("d.yml"));
  Error err = s.ReadInConfig();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), HasSubstr("it is a directory"));
}

// A FIFO or a device where the configuration file goes is refused at once
// (the read would wait for a writer forever), named for what it is.
TEST(Store, AFIFOOrADeviceIsRefusedWithoutWaiting) {
  clitest::TempDir dir;
  // Nothing ever opens this FIFO for writing, so an ordinary blocking open would hang the test
  // instead of failing it.
  const std::string fifo = dir.Join("fifo.yml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link supplies a supported extension for the device. The expected text names a character
  // device, so the type checked is that of the link's target.
  const std::string link = dir.Join("null.yml");
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  struct Case {
    std::string path, expect;
  };
  for (const Case& c : {Case{fifo, "it is a FIFO"}, Case{link, "it is a character device"}}) {
    SCOPED_TRACE(c.path);
    Store s;
    s.SetConfigFile(c.path);
    Error err = s.ReadInConfig();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text(), "cannot read configuration file \"" + c.path + "\": " + c.expect);
  }
}

TEST(Store, UnreadableFileIsAnError) {
  clitest::TempDir dir;
  std::string path = dir.Write("locked.yml", "a: 1\n");
  ::chmod(path.c_str(), 0000);
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0755);  // reachable, but the file is not readable
  // Root reads every file, so the read runs as a plain user.
  bool failed = testsupport::RunUnprivileged([&] {
    Store s;
    s.SetConfigFile(path);
    Error err = s.ReadInConfig();
    // A null error counts as a failed test here, since it would mean the locked file was read.
    return err != nullptr && err->Text().find("cannot read configuration file") != std::string::npos;
  });
  EXPECT_TRUE(failed);
}

// Root running with another user's HOME (sudo -E) reads that user's
// quvex.yml: a link the user planted there, or on the way to it, is
// refused without a word of what the file it names holds; the same files
// still read for the user who owns them, and root's own links still work.
TEST(Store, AsRootAnotherUsersLinksOnTheWayAreRefusedWithoutAHintOfTheContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  // The expected refusal further down spells out 65534 as text, so the two must change together.
  constexpr uid_t kUser = 65534;
  constexpr uid_t kOther = 65533;
  clitest::TempDir dir;
  // Other users must be able to pass through the temporary folder, or the later read as a plain
  // user could not reach the home inside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Hints of the files the links name: a top level that is no mapping, and
  // a word of their text.
  const std::string root_only = dir.Write("root-only.yml", "- rootsecret\n");
  ASSERT_EQ(::chmod(root_only.c_str(), 0600), 0);
  const std::string other_dir = dir.Join("other");
  ASSERT_TRUE(std::filesystem::create_directories(other_dir));
  const std::string other_file = dir.Write("other/file.yml", "- othersecret\n");
  ASSERT_EQ(::chmod(other_file.c_str(), 0600), 0);
  ASSERT_EQ(::chown(other_file.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(other_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(other_dir.c_str(), kOther, kOther), 0);
  // The file inside is protected by its folder's mode 0700, which bars other users from reaching
  // it.
  const std::string root_folder = dir.Join("rootcfg");
  ASSERT_TRUE(std::filesystem::create_directories(root_folder));
  ASSERT_EQ(::chmod(root_folder.c_str(), 0700), 0);
  dir.Write("rootcfg/quvex.yml", "- rootfolder\n");

  // A user's home: everything in it theirs, links included.
  const std::string home = dir.Join("home");
  // lchown changes the owner of a link itself. A plain chown would follow it and give the
  // root-only target to the user, undoing the case.
  auto give = [](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0) << path; };
  // Creates the path one part at a time, so .config/quvexd yields .config and then .config/quvexd.
  // Only folders made here are given away; for one that exists mkdir fails and its owner stays.
  auto mkdir_user = [&](const std::string& rel) {
    std::string p = home;
    for (const auto& part : std::filesystem::path(rel)) {
      p += "/" + part.string();
      if (::mkdir(p.c_str(), 0755) == 0) give(p);
    }
  };
  auto write_user = [&](const std::string& rel, const std::string& text) {
    const std::string p = dir.Write("home/" + rel, text);
    give(p);
  };
  // The target is stored as written, so a relative one is later resolved from the folder holding
  // the link. The link's parent folder must already exist.
  auto link_user = [&](const std::string& target, const std::string& rel) {
    const std::string p = home + "/" + rel;
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
    give(p);
  };
  const std::string cfg = home + "/.config/quvexd/quvex.yml";

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string refused_link;         // named in root's refusal
    // Without a port, the plain user's read must fail too, and its error must not contain the word
    // secret.
    std::optional<int64_t> user_port;  // what the user reads, when they may
  };
  const std::vector<Case> cases = {
      {"link to a root-only file", [&] { link_user(root_only, ".config/quvexd/quvex.yml"); },
       home + "/.config/quvexd/quvex.yml", std::nullopt},
      {"link to another user's 0600 file", [&] { link_user(other_file, ".config/quvexd/quvex.yml"); },
       home + "/.config/quvexd/quvex.yml", std::nullopt},
      {"linked configuration folder", [&] { link_user(root_folder, ".config/quvexd"); },
       home + "/.config/quvexd", std::nullopt},
      {"relative link in a linked folder",
       [&] {
         mkdir_user("dotfiles/quvexd");
         mkdir_user("dotfiles/shared");
         write_user("dotfiles/shared/quvex.yml", "server-port: 8123\n");
         // Where the link's text leads from the link's own path.
         write_user(".config/shared/quvex.yml", "server-port: 9999\n");
         // From its real folder this leads to dotfiles/shared and port 8123. Joined to the path
         // under .config instead, the same text would lead to the decoy with 9999.
         link_user("../shared/quvex.yml", "dotfiles/quvexd/quvex.yml");
         link_user(home + "/dotfiles/quvexd", ".config/quvexd");
       },
       home + "/.config/quvexd", 8123},
      {"link to the user's own file",
       [&] {
         mkdir_user("dotfiles");
         write_user("dotfiles/quvex.yml", "server-port: 8124\n");
         // The target belongs to the user and is harmless to read, yet root must still refuse: the
         // decision rests on who controls the link, not on what it names.
         link_user("../../dotfiles/quvex.yml", ".config/quvexd/quvex.yml");
       },
       home + "/.config/quvexd/quvex.yml", 8124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes links without following them, so rebuilding the home leaves the linked
    // root folder intact for later cases.
    std::filesystem::remove_all(home);
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    give(home);
    mkdir_user(".config");
    // In these two cases quvexd must itself be the link, and symlink fails if the name is taken.
    // The match is on the case's name, so renaming a case means changing it here as well.
    if (c.name != "linked configuration folder" && c.name != "relative link in a linked folder") {
      mkdir_user(".config/quvexd");
    }
    c.arrange();

    Store s;
    s.SetDefault("server-port", 5);
    s.SetConfigFile(cfg);
    Error err = s.ReadInConfig();
    if (err == nullptr) {
      // Records the failure and moves on, because the checks below dereference the error and the
      // remaining cases should still run.
      ADD_FAILURE() << "root read the file, server-port " << *s.GetInt("server-port");
      continue;
    }
    EXPECT_FALSE(errors::Is(err, ErrConfigFileNotFound()));
    // For a linked folder the message names the folder, the first link met on the way, rather than
    // the file at the end.
    EXPECT_EQ(err->Text(), "cannot read configuration file \"" + cfg + "\": " + c.refused_link +
                               " is a symbolic link that user 65534 controls; it is not followed for user 0: run "
                               "the command as that user instead");
    // These words would betray that the target was opened: mapping and line come from parse
    // errors, the other two from the files' text.
    for (const char* hint : {"mapping", "secret", "rootfolder", "line "}) {
      EXPECT_THAT(err->Text(), Not(HasSubstr(hint)));
    }
    EXPECT_EQ(*s.GetInt("server-port"), 5);

    // The same path is read again without root's rights, to show that the refusal depends on who
    // is reading.
    const bool as_user = testsupport::RunUnprivileged([&] {
      Store u;
      u.SetDefault("server-port", 5);
      u.SetConfigFile(cfg);
      Error e = u.ReadInConfig();
      if (!c.user_port) return e != nullptr && e->Text().find("secret") == std::string::npos;
      auto port = u.GetInt("server-port");
      return e == nullptr && port.ok() && *port == *c.user_port;
    });
    EXPECT_TRUE(as_user);
  }

  // Root's own links in root's own folders are followed as ever, a
  // relative one against the folder it really lies in.
  const std::string mine = dir.Join("roothome/.config/quvexd");
  ASSERT_TRUE(std::filesystem::create_directories(mine));
  ASSERT_TRUE(std::filesystem::create_directories(dir.Join("roothome/dotfiles/shared")));
  ASSERT_TRUE(std::filesystem::create_directories(dir.Join("roothome/dotfiles/quvexd")));
  dir.Write("roothome/dotfiles/shared/quvex.yml", "server-port: 8125\n");
  ASSERT_EQ(::symlink("../shared/quvex.yml", dir.Join("roothome/dotfiles/quvexd/quvex.yml").c_str()), 0);
  // Creating the full path first made its parents; the empty last folder is now removed so that a
  // link can take its name.
  std::filesystem::remove(mine);
  ASSERT_EQ(::symlink(dir.Join("roothome/dotfiles/quvexd").c_str(), mine.c_str()), 0);
  Store r;
  r.SetConfigFile(mine + "/quvex.yml");
  ASSERT_EQ(r.ReadInConfig(), nullptr);
  // The path goes through the folder link to dotfiles/quvexd, and from there ../shared leads to
  // dotfiles/shared, which holds 8125.
  EXPECT_EQ(*r.GetInt("server-port"), 8125);
}

// What is swapped in once the file has been found is not followed: a link
// put at the name is refused, and a folder on the way replaced by a link
// leaves the read in the folder first found.
TEST(Store, AsRootALinkSwappedInAfterTheFileWasFoundIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  constexpr uid_t kUser = 65534;
  clitest::TempDir dir;
  const std::string root_only = dir.Write("root-only.yml", "- rootsecret\n");
  ASSERT_EQ(::chmod(root_only.c_str(), 0600), 0);
  const std::string root_folder = dir.Join("rootcfg");
  dir.Write("rootcfg/quvex.yml", "- rootfolder\n");
  const std::string home = dir.Join("home");
  const std::string folder = home + "/.config/quvexd";
  const std::string cfg = folder + "/quvex.yml";
  auto give = [](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p; };
  struct Case {
    std::string name;
    // Runs inside ReadInConfig, after the file is found and before it is opened, which makes the
    // race happen the same way every time.
    std::function<void()> swap;
    std::optional<int64_t> port;  // read from the file first found; nullopt: refused
  };
  const std::vector<Case> cases = {
      {"link put at the file",
       [&] {
         ASSERT_EQ(::unlink(cfg.c_str()), 0);
         ASSERT_EQ(::symlink(root_only.c_str(), cfg.c_str()), 0);
         give(cfg);
       },
       std::nullopt},
      {"folder replaced by a link",
       [&] {
         // The original file lives on under the renamed folder. Reading 8126 shows the folder
         // already reached was used; walking the path again would arrive at the list in rootcfg
         // and fail.
         ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
         ASSERT_EQ(::symlink(root_folder.c_str(), folder.c_str()), 0);
         give(folder);
       },
       8126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home);
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    for (const std::string& p : {home, home + "/.config", folder}) give(p);
    dir.Write("home/.config/quvexd/quvex.yml", "server-port: 8126\n");
    give(cfg);
    // Installed only after the files are in place, since the swap needs the original file or
    // folder to exist.
    testhooks::SetConfigFileFoundHook(c.swap);
    Store s;
    s.SetDefault("server-port", 5);
    s.SetConfigFile(cfg);
    Error err = s.ReadInConfig();
    // The hook is process-wide, so it is removed before the checks: a fatal assertion below
    // returns early and would otherwise leave it active for later tests.
    testhooks::SetConfigFileFoundHook(nullptr);
    if (c.port) {
      EXPECT_EQ(err, nullptr) << errors::TextOf(err);
      EXPECT_EQ(*s.GetInt("server-port"), *c.port);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Text(), "cannot read configuration file \"" + cfg +
                                 "\": it became a symbolic link while it was being read");
      EXPECT_EQ(*s.GetInt("server-port"), 5);
    }
  }
}

TEST(Documents, YAMLScalarsKeepTheirTypes) {
  auto v = ParseDocument(
      "a: 12\nb: '12'\nc: yes\nd: true\ne: ~\nf: 1.5\ng: 0x10\nh: text\ni: 99999999999999999999\nj: 2024-01-02\n",
      "yaml");
  ASSERT_TRUE(v.ok()) << errors::TextOf(v.error());
  EXPECT_EQ((*v)["a"], Value(12));
  EXPECT_EQ((*v)["b"], Value("12"));
  // Only true and false spellings become booleans here; yes remains text.
  EXPECT_EQ((*v)["c"], Value("yes"));
  EXPECT_EQ((*v)["d"], Value(true));
  EXPECT_TRUE((*v)["e"].is_null());
  EXPECT_EQ((*v)["f"], Value(1.5));
  EXPECT_EQ((*v)["g"], Value(16));
  EXPECT_EQ((*v)["h"], Value("text"));
  // The number has 20 digits and exceeds even an unsigned 64-bit integer, so it is kept as text
  // with every digit rather than rounded to a floating-point value.
  EXPECT_EQ((*v)["i"], Value("99999999999999999999"));
  EXPECT_EQ((*v)["j"], Value("2024-01-02"));
}

TEST(Documents, FormatFollowsTheExtension) {
  EXPECT_EQ(FormatForPath("/a/quvex.yml"), "yaml");
  EXPECT_EQ(FormatForPath("/a/quvex.YAML"), "yaml");
  EXPECT_EQ(FormatForPath("c.json"), "json");
  EXPECT_EQ(FormatForPath("c.toml"), "toml");
  // The dot belongs to the folder's name and must not be taken for the start of an extension.
  EXPECT_EQ(FormatForPath("/a.d/noext"), "");
  EXPECT_EQ(FormatForPath("c.ini"), "");
}

TEST(Documents, ValueText) {
  // Texts come out without the quotes that JSON output would add.
  EXPECT_EQ(ValueText(Value("x")), "x");
  EXPECT_EQ(ValueText(Value(true)), "true");
  EXPECT_EQ(ValueText(Value(1048576)), "1048576");
  EXPECT_EQ(ValueText(Value(nullptr)), "<nil>");
  EXPECT_EQ(ValueText(Value::parse(R"({"a":[1]})")), R"({"a":[1]})");
}

}  // namespace
}  // namespace lumetra::configstore
