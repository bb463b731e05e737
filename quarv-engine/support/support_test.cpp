/*
 * Builds support packages in temporary folders and inspects what lands on disk or in the zip. The
 * first tests call single steps directly, such as choosing logs, copying and archiving. The
 * PackageTest fixtures add a run store and isolated user folders and go through
 * CreateSupportPackage. They stack: PackageUserHome adds a home owned by a second user,
 * PackageUserSources adds sources planted there, and each SetUp starts with its parent's. Archives
 * are read back with unzip and libzip rather than engine code. Environment, umask, limits and
 * recorded log entries belong to the whole process, so tests set or drain them before the call
 * under test.
 */
#include "quarv-engine/support/support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/descriptions.h"
#include "quarv-engine/run/test_support.h"
#include "quarv-engine/testsupport/childsignals.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/messagecheck.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"
#include "tessan-agent/process/oscommand.h"

namespace lumetra::support {
namespace {

namespace fs = std::filesystem;
using testsupport::CodeOf;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Runs a shell command and returns its standard output and exit status.
std::pair<std::string, int> Sh(const std::string& cmd) {
  std::string out;
  // The redirect is appended to the command text, so in a compound command it would cover just the
  // last part; the callers here pass a single unzip call. Error messages therefore land in the
  // returned string and show up in failed expectations.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  // A command ended by a signal has no exit status and gives -1, like a failed popen. When the
  // shell cannot find unzip it exits with 127, so the callers' check for 0 catches that too.
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// The entry names of an archive, as `unzip -Z1` lists them.
std::vector<std::string> Entries(const std::string& zip) {
  // The path stands in single quotes, so blanks in it are harmless but a single quote would end it
  // early. Folder entries keep their trailing slash in this listing, which AllMembers and the
  // tests use to tell them from files.
  auto [out, rc] = Sh("unzip -Z1 '" + zip + "'");
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

// Extracts one entry to standard output and returns its bytes. Sh appends by length, so zero bytes
// survive and a nested run archive can be fetched this way. unzip reads the name as a pattern, so
// it must hold no wildcard characters. A failure marks the test but still returns the text.
std::string Member(const std::string& zip, const std::string& name) {
  auto [out, rc] = Sh("unzip -p '" + zip + "' '" + name + "'");
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// The Unix mode (type and permissions) of every entry of an archive, as
// libzip reads it from the central directory.
std::map<std::string, mode_t> EntryModes(const std::string& zip) {
  std::map<std::string, mode_t> out;
  int code = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(za, nullptr) << zip << " " << code;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    EXPECT_EQ(zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // Unix archives keep st_mode in the upper 16 bits of the attributes: 0x41ED0000 >> 16 is
    // 0x41ED, octal 040755, a folder with permissions 0755. The map key copies the name, which
    // libzip owns until the archive is closed.
    out[zip_get_name(za, static_cast<zip_uint64_t>(i), 0)] = static_cast<mode_t>(attributes >> 16);
  }
  // Closes the archive without writing anything back, which is all a read-only look needs.
  zip_discard(za);
  return out;
}

// Gives a file a fixed modification time. Files written in a quick loop can get equal or nearly
// equal times, which would leave a newest-first order to chance. utime works in whole seconds, so
// the callers' stamps lie at least one second apart. A failed assertion here leaves this helper,
// not the calling test.
void SetMTime(const std::string& path, time_t t) {
  struct utimbuf ub {t, t};
  ASSERT_EQ(::utime(path.c_str(), &ub), 0) << path;
}

// Keeps the order of its input, because the newest-first order is part of what the tests compare.
std::vector<std::string> BaseNames(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

// Sorted, since a directory is read in no defined order. A folder that cannot be opened gives an
// empty list through the error code instead of an exception, so an empty result also covers a
// missing folder; the watcher in the cancelling test polls this way before the output folder
// exists.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Compares level and whole message, so a warning with any further text does not count.
bool HasWarning(const std::vector<logging::Entry>& entries, const std::string& text) {
  for (const auto& e : entries) {
    if (e.level == logging::Level::Warn && e.message == text) return true;
  }
  return false;
}

// Isolated user directories: state (engine logs), configuration (targets)
// and data.
struct UserDirs {
  // Declared first because the initialisers of the variables below use its path. Members are
  // destroyed in reverse order, so the folder goes after the variables that point into it.
  TempDir root{"support-home"};
  ScopedEnv home{"HOME", root.path()};
  ScopedEnv state{"XDG_STATE_HOME", root.Join("state")};
  ScopedEnv config{"QUVEXD_CONFIG_DIR", root.Join("config")};
  ScopedEnv data{"QUVEXD_DATA_DIR", root.Join("data")};
  // The engine's log folder is the subfolder quvexd of XDG_STATE_HOME. UserDirs does not create
  // it, so a test can begin without a state folder at all.
  std::string StateDir() const { return root.Join("state/quvexd"); }
};

TEST(RecentLogFiles, KeepsLogAndRotatedFilesNewestFirst) {
  TempDir d;
  struct Case {
    std::string name;
    bool dir;
    time_t mtime;
    bool kept;
  };
  // Each entry tries one condition: B.LOG the case, x.log.2 and old.log.1.gz the suffix followed
  // by a dot, catalog a name with "log" but no ".log", d.log a folder with a matching name. The
  // kept ones sort by time as 3000, 2000, 1000, 500, which is the order expected below.
  const std::vector<Case> cases = {
      {"a.log", false, 1000, true},   {"x.log.2", false, 3000, true}, {"B.LOG", false, 2000, true},
      {"x.txt", false, 4000, false},  {"d.log", true, 5000, false},   {"catalog", false, 6000, false},
      {"old.log.1.gz", false, 500, true},
  };
  for (const auto& c : cases) {
    std::string p = c.dir ? d.Mkdir(c.name) : d.Write(c.name, "x");
    SetMTime(p, c.mtime);
  }
  auto all = recentLogFiles(d.path(), 0, ".log");
  ASSERT_TRUE(all.ok()) << errors::TextOf(all.error());
  EXPECT_EQ(BaseNames(*all), (std::vector<std::string>{"x.log.2", "B.LOG", "a.log", "old.log.1.gz"}));

  // The limit counts after filtering: catalog (6000) and x.txt (4000) are newer than both results
  // but take up none of the two places.
  auto two = recentLogFiles(d.path(), 2, ".log");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(BaseNames(*two), (std::vector<std::string>{"x.log.2", "B.LOG"}));

  auto any = recentLogFiles(d.path(), 0, "");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->size(), 6u);  // every file, no folder
}

TEST(RecentLogFiles, MissingOrEmptyDirectoryIsLogsNotFound) {
  TempDir d;
  d.Write("notes.txt", "x");
  // An absent folder and a folder whose one file lacks the suffix give the same distinguished
  // error, so a caller need not tell the two apart.
  for (const std::string& dir : {d.Join("absent"), d.path()}) {
    auto r = recentLogFiles(dir, 3, ".log");
    ASSERT_FALSE(r.ok()) << dir;
    EXPECT_TRUE(errors::Is(r.error(), ErrLogsNotFound())) << errors::TextOf(r.error());
  }
}

TEST(CollectEngineLogs, ConfiguredNewestFileIsCopiedOnceAndNextNewestFillsItsPlace) {
  UserDirs u;
  TempDir out;
  const std::string state = u.StateDir();
  // The configured file is also the newest in the state folder. With a count of 3 it takes one
  // place, is recognised when the folder scan meets it again, and .1 and .2 fill the other two. If
  // the paths were compared as plain text, "/./quvexd.log" would look like another file, use up a
  // second place and push out .2.
  for (auto [name, t] : std::vector<std::pair<std::string, time_t>>{
           {"quvexd.log", 4000}, {"quvexd.log.1", 3000}, {"quvexd.log.2", 2000}, {"quvexd.log.3", 1000}}) {
    fs::create_directories(state);
    std::ofstream(state + "/" + name) << name;
    SetMTime(state + "/" + name, t);
  }
  // The configured path is written in a different but equal form.
  ASSERT_EQ(collectEngineLogs(Context::Background(), out.path(), 3, " " + state + "/./quvexd.log "), nullptr);
  EXPECT_EQ(DirNames(out.Join("engine")), (std::vector<std::string>{"quvexd.log", "quvexd.log.1", "quvexd.log.2"}));
  // Each file holds its own name, so a copy stored under the wrong name would show here.
  EXPECT_EQ(testsupport::ReadFile(out.Join("engine/quvexd.log.1")), "quvexd.log.1");
}

TEST(CollectEngineLogs, CountZeroTakesOneAndStdoutWithoutLogsIsNotFound) {
  UserDirs u;
  {
    TempDir out;
    // "stdout" names no file to copy, so the state folder is what remains, and it does not exist
    // yet. The engine folder is made before the search fails, so the package shows an empty
    // folder.
    auto err = collectEngineLogs(Context::Background(), out.path(), 1, "stdout");
    EXPECT_TRUE(errors::Is(err, ErrLogsNotFound())) << errors::TextOf(err);
    EXPECT_TRUE(fs::is_directory(out.Join("engine")));
    EXPECT_TRUE(DirNames(out.Join("engine")).empty());
  }
  fs::create_directories(u.StateDir());
  std::ofstream(u.StateDir() + "/a.log") << "a";
  std::ofstream(u.StateDir() + "/b.log") << "b";
  // Puts a.log far into the past while b.log keeps the time it was written. With one place to
  // fill, b.log has to win.
  SetMTime(u.StateDir() + "/a.log", 100);
  {
    TempDir out;
    // A configured file that does not exist is ignored.
    ASSERT_EQ(collectEngineLogs(Context::Background(), out.path(), 1, u.root.Join("nope.log")), nullptr);
    EXPECT_EQ(DirNames(out.Join("engine")), (std::vector<std::string>{"b.log"}));
  }
}

TEST(CollectGUILogs, EmptyLocationAndSingleFile) {
  TempDir src, out;
  // A location made of blanks counts as an empty one. The gui folder is still created before the
  // error comes back.
  auto err = collectGUILogs(Context::Background(), out.path(), 3, "  ");
  EXPECT_TRUE(errors::Is(err, ErrLogsNotFound()));
  EXPECT_TRUE(fs::is_directory(out.Join("gui")));

  // A neighbour in the same folder: when the location names a file, that file alone is taken and
  // gui.log stays out.
  src.Write("gui.log", "g1");
  const std::string other = src.Write("other.log", "g2");
  ASSERT_EQ(collectGUILogs(Context::Background(), out.path(), 3, other), nullptr);
  EXPECT_EQ(DirNames(out.Join("gui")), (std::vector<std::string>{"other.log"}));
  struct stat st {};
  ASSERT_EQ(::stat(out.Join("gui/other.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(CreateArchive, ExistingNamesMoveToTheNextSuffixAndTheTemporaryFileGoes) {
  TempDir pkg, out;
  pkg.Write("base/metadata.json", "{}");
  // Two names are already taken, so the search passes base.zip and base_1.zip and ends at
  // base_2.zip. The old content read back below shows that neither was replaced, and the listing
  // that the temporary file is gone.
  out.Write("base.zip", "old");
  out.Write("base_1.zip", "old");
  auto path = createArchive(Context::Background(), pkg.Join("base"), out.path(), "base");
  ASSERT_TRUE(path.ok()) << errors::TextOf(path.error());
  EXPECT_EQ(*path, out.Join("base_2.zip"));
  EXPECT_EQ(testsupport::ReadFile(out.Join("base.zip")), "old");
  EXPECT_EQ(DirNames(out.path()), (std::vector<std::string>{"base.zip", "base_1.zip", "base_2.zip"}));
}

TEST(CreateArchive, ConcurrentCallsWithOneBaseNameNeverShareAnArchive) {
  TempDir pkg, out;
  pkg.Write("base/metadata.json", "{}");
  constexpr int kCalls = 8;
  std::vector<std::string> paths(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value because the loop changes it while the threads run. Each thread writes
    // its own element of a vector that is not resized, so no lock is needed.
    threads.emplace_back([&, i] {
      auto p = createArchive(Context::Background(), pkg.Join("base"), out.path(), "base");
      if (p.ok()) paths[i] = *p;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  // A failed call leaves its element empty. Eight distinct paths with no empty one among them
  // therefore mean that all eight calls succeeded and no two got the same file.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(distinct.count(""), 0u);
  EXPECT_EQ(DirNames(out.path()).size(), static_cast<size_t>(kCalls));  // no temporary file left
}

// A package over a store with two runs, one of them with environment values.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(u.StateDir());
    for (int i = 0; i < 5; ++i) {
      // i = 0 gives quvexd.log with time 10000 and i = 4 gives quvexd.log.4 with 9996, so a higher
      // number is older. With the request's LogCount of 3 the package takes quvexd.log, .1 and .2.
      const std::string p = u.StateDir() + "/quvexd" + (i ? ".log." + std::to_string(i) : ".log");
      std::ofstream(p) << "engine log " << i;
      SetMTime(p, 10000 - i);
    }
    // A folder inside the temporary one: the collection keeps its locks
    // beside the run folder, which for the temporary folder itself would be
    // a folder of /tmp shared with every other run and user.
    runs = run::testing::NewCollection(store.Mkdir("runs"));
    // The environment value "hunter2" is the marker the tests search for; it may stay in the
    // stored run but must not reach a package.
    auto md = run::testing::FinishedMetadata("first");
    md.Env = std::map<std::string, std::string>{{"SECRET_TOKEN", "hunter2"}};
    first = run::testing::MakeRun(*runs, md).Value;
    second = run::testing::MakeRun(*runs, run::testing::FinishedMetadata("second")).Value;
  }

  // A request that works as it stands, for each test to adjust. The output folder does not exist
  // yet, so the call has to make it. The blanks around CLIVersion try the trimming, and the GUI
  // version, GUI log location and run IDs stay empty to try the defaults.
  PackageRequest Request() const {
    PackageRequest r;
    r.Config = nlohmann::json{{"log-file", "stdout"}, {"jobs", 4}};
    r.Runs = runs;
    r.OutputDirectory = out.Join("pkgs");
    r.CLIVersion = " 1.2.3 \n";
    r.LogCount = 3;
    r.ConfigDirectory = u.root.Join("config");
    r.EngineVersion = "9.9.9";
    return r;
  }

  // u comes first so that the variables are set before SetUp opens the run collection. runs is
  // declared after store, so the fixture lets go of the collection before its folder is removed.
  UserDirs u;
  TempDir store{"support-store"};
  TempDir out{"support-out"};
  std::shared_ptr<run::RunCollection> runs;
  std::string first, second;
};

TEST_F(PackageTest, ArchiveHoldsEveryPartUnderThePackageFolder) {
  auto req = Request();
  req.RunIDs = {second};
  // Drops the entries recorded so far; the warning looked for at the end then has to come from
  // this call.
  testsupport::LogRecorder::Process().Take();
  auto res = CreateSupportPackage(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << errors::TextOf(res.error());
  const std::string zip = res->PackagePath;
  EXPECT_EQ(res->PackageSizeBytes, static_cast<int64_t>(fs::file_size(zip)));
  auto [test_out, test_rc] = Sh("unzip -t '" + zip + "'");
  EXPECT_EQ(test_rc, 0) << test_out;

  // The name without ".zip" is also the archive's top folder, and the paths below are built from
  // it. The output folder was new, so the first free name carries no _1 suffix and the pattern can
  // match exactly.
  const std::string base = fs::path(zip).stem().string();
  EXPECT_TRUE(std::regex_match(base, std::regex(R"(support_pkg_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)"))) << base;
  auto names = Entries(zip);
  for (const auto& n : names) EXPECT_EQ(n.rfind(base + "/", 0), 0u) << n;
  const std::set<std::string> set(names.begin(), names.end());
  // Names ending in a slash are folder entries. logs/gui/ is expected although no GUI log was
  // found. This loop checks for presence alone, so what must be absent is checked separately
  // below.
  for (const std::string& want : std::vector<std::string>{"logs/", "logs/engine/", "logs/gui/", "logs/engine/quvexd.log", "logs/engine/quvexd.log.1",
        "logs/engine/quvexd.log.2", "runs/", "runs/runs.json", "runs/" + second + ".zip", "system/host_info.json",
        "system/disk_usage.txt", "targets/targets.json", "metadata.json", "versions.json"}) {
    EXPECT_TRUE(set.count(base + "/" + want)) << want;
  }
  // quvexd.log.3 is the fourth newest and falls outside LogCount 3. The run that was not requested
  // has no archive of its own, though runs.json still lists it.
  EXPECT_FALSE(set.count(base + "/logs/engine/quvexd.log.3"));
  EXPECT_FALSE(set.count(base + "/runs/" + first + ".zip"));
  EXPECT_FALSE(set.count(base + "/settings/")) << "no settings.json, no settings folder";

  const std::string metadata = Member(zip, base + "/metadata.json");
  EXPECT_NE(metadata.find("\n  \"generated_at\": \""), std::string::npos) << metadata;
  auto md = nlohmann::json::parse(metadata);
  EXPECT_EQ(md["generated_at"].get<std::string>().back(), 'Z');
  // Comparing the whole text fixes the key order, the two-blank indentation and the missing final
  // line feed, along with the trimmed CLI version and "unknown" for an empty GUI version.
  EXPECT_EQ(Member(zip, base + "/versions.json"),
            "{\n  \"cli_version\": \"1.2.3\",\n  \"engine_version\": \"9.9.9\",\n  \"gui_version\": \"unknown\"\n}");

  auto summaries = nlohmann::json::parse(Member(zip, base + "/runs/runs.json"));
  ASSERT_EQ(summaries["runs"].size(), 2u);  // every stored run, not only the requested one
  const std::string all = summaries.dump();
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  EXPECT_NE(all.find(run::kRedactedEnvValue), std::string::npos);

  // ordered_json keeps the keys as the file has them. The plain json type sorts them, and the
  // check of their order would then say nothing about the file.
  auto host = nlohmann::ordered_json::parse(Member(zip, base + "/system/host_info.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : host.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "user", "os", "arch", "kernel", "config"}));
  EXPECT_EQ(host["config"]["jobs"], 4);
  EXPECT_EQ(host["config"]["log-file"], "stdout");
  // The request's Config has no state-dir; the package adds it to what it was given.
  EXPECT_EQ(host["config"]["state-dir"], u.StateDir());
  const std::string df = Member(zip, base + "/system/disk_usage.txt");
  ASSERT_FALSE(df.empty());
  EXPECT_EQ(df.back(), '\n');

  // The GUI location was empty: a warning, and the package was still made.
  EXPECT_TRUE(HasWarning(testsupport::LogRecorder::Process().Take(),
                         "failed to include GUI logs in support package: logs not found"));
  // Nothing but the archive is left in the output directory.
  EXPECT_EQ(DirNames(req.OutputDirectory), (std::vector<std::string>{base + ".zip"}));
}

// A package holds runs and logs: it is 0600 and the folders made for it
// 0700 whatever the daemon's umask, an existing folder keeps its mode, and
// another user opens nothing of it.
TEST_F(PackageTest, ThePackageAndTheFoldersMadeForItAreTheOwnersAlone) {
  struct Case {
    mode_t umask;
    bool folder_exists;
  };
  // Umask 0 would leave new files open if their modes relied on it, 022 would leave them readable
  // by others, and 077 would give private modes by itself. The existing-folder case comes last
  // because the check as another user after the loop works on its archive.
  const std::vector<Case> cases = {{022, false}, {0, false}, {077, false}, {022, true}};
  std::string last;
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask) + (c.folder_exists ? ", existing folder" : ", new folders"));
    // to_string prints decimal, so umask 022 becomes "u18" and 077 "u63". The path "u18-kept" used
    // after the loop depends on this.
    const std::string top = out.Join("u" + std::to_string(c.umask) + (c.folder_exists ? "-kept" : ""));
    auto req = Request();
    req.RunIDs = {first};
    req.OutputDirectory = top + "/pkgs";
    if (c.folder_exists) {
      fs::create_directories(req.OutputDirectory);
      ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(req.OutputDirectory.c_str(), 0755), 0);
    }
    // The umask belongs to the whole process, so it is put back right after the call, before an
    // assertion can leave the test.
    const mode_t old = ::umask(c.umask);
    auto res = CreateSupportPackage(Context::Background(), req);
    ::umask(old);
    ASSERT_TRUE(res.ok()) << errors::TextOf(res.error());
    struct stat st {};
    ASSERT_EQ(::stat(res->PackagePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
    for (const std::string& d : {top, req.OutputDirectory}) {
      ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
      EXPECT_EQ(st.st_mode & 07777, c.folder_exists ? 0755u : 0700u) << d << " " << std::oct << (st.st_mode & 07777);
    }
    last = res->PackagePath;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user's view needs root to switch users";
  const std::string folder = fs::path(last).parent_path().string();
  ASSERT_EQ(::chmod(out.path().c_str(), 0755), 0);
  // A probe file beside the archive. If the second user can read it, the folders on the way are
  // open to them, and a refusal to open the archive must come from the archive's own mode. Without
  // the probe, a closed parent folder would give the same EACCES.
  out.Write("u18-kept/pkgs/open.txt", "readable by all");
  ASSERT_EQ(::chmod((folder + "/open.txt").c_str(), 0644), 0);
  if (!testsupport::RunUnprivileged([&] { return ::access((folder + "/open.txt").c_str(), R_OK) == 0; })) {
    GTEST_SKIP() << "another user cannot reach the temporary folder at all";
  }
  EXPECT_TRUE(testsupport::RunUnprivileged([&] {
    const int fd = ::open(last.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EACCES;
  }));
}

// A packaged run carries its environment's names with masked values, as
// runs.json does; no entry unpacks writable by group or others.
TEST_F(PackageTest, PackagedRunsMaskTheirEnvironmentAndNoEntryIsWritableByOthers) {
  auto req = Request();
  req.RunIDs = {first};
  ::chmod(runs->GetRunPath(run::RunID{first}).c_str(), 0777);
  auto res = CreateSupportPackage(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << errors::TextOf(res.error());
  const std::string zip = res->PackagePath;
  const std::string base = fs::path(zip).stem().string();
  // The run's archive is nested in the package. It is written out as a file so that unzip and
  // libzip can open it, and the inner scope closes the stream first, so all its bytes are on disk
  // by then.
  const std::string inner = out.Join("inner.zip");
  {
    std::ofstream f(inner, std::ios::binary);
    f << Member(zip, base + "/runs/" + first + ".zip");
  }
  const std::string metadata = Member(inner, first + "/metadata.json");
  EXPECT_EQ(metadata.find("hunter2"), std::string::npos) << metadata;
  auto md = nlohmann::json::parse(metadata);
  // One flat key that contains dots, not a path through nested objects.
  EXPECT_EQ(md["run.workload.env"], (nlohmann::json{{"SECRET_TOKEN", run::kRedactedEnvValue}}));
  EXPECT_EQ(md["run.name"], "first");
  // The run itself keeps its value.
  std::ifstream stored(runs->GetRunPath(run::RunID{first}) + "/metadata.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(stored), {}).find("hunter2"), std::string::npos);

  for (const std::string& archive : {zip, inner}) {
    auto modes = EntryModes(archive);
    ASSERT_FALSE(modes.empty());
    for (const auto& [name, mode] : modes) {
      // 022 covers the write bits of group and others: 0755 & 022 is 0, while 0777 & 022 is 022
      // and fails.
      EXPECT_EQ(mode & 022, 0u) << archive << ": " << name << " " << std::oct << mode;
      EXPECT_EQ(S_ISDIR(mode), name.back() == '/') << name;
    }
  }
  EXPECT_EQ(EntryModes(zip)[base + "/runs/"], static_cast<mode_t>(S_IFDIR | 0755));
  // The stored run folder was set to 0777 at the start of the test, so 0755 here shows that the
  // archive does not simply take over the mode on disk.
  EXPECT_EQ(EntryModes(inner)[first + "/"], static_cast<mode_t>(S_IFDIR | 0755));
}

TEST_F(PackageTest, SettingsAreCopiedByteForByteAndNoRunIDsStillSummarise) {
  auto req = Request();
  // The uneven blanks and the final line feed are deliberate: parsing the file and writing it
  // again would change them, so equality shows that the bytes were copied.
  const std::string settings = "{\"a\":1,  \"b\": [true]}\n";
  u.root.Write("config/settings.json", settings);
  auto res = CreateSupportPackage(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << errors::TextOf(res.error());
  const std::string base = fs::path(res->PackagePath).stem().string();
  EXPECT_EQ(Member(res->PackagePath, base + "/settings/settings.json"), settings);
  auto summaries = nlohmann::json::parse(Member(res->PackagePath, base + "/runs/runs.json"));
  EXPECT_EQ(summaries["runs"].size(), 2u);
}

TEST_F(PackageTest, StdoutLoggingWithoutStateLogsGivesAnEmptyEngineFolderAndAWarning) {
  // SetUp has already written engine logs; without the folder the "stdout" setting has nothing to
  // fall back on.
  fs::remove_all(u.StateDir());
  auto req = Request();
  req.EngineLogFile = "stdout";
  // A count of 0 does not mean no logs: the front end's log is still expected in the package.
  req.LogCount = 0;
  const std::string gui = out.Write("gui/app.log", "gui");
  req.GUILogLocation = out.Join("gui");
  testsupport::LogRecorder::Process().Take();
  auto res = CreateSupportPackage(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << errors::TextOf(res.error());
  EXPECT_TRUE(HasWarning(testsupport::LogRecorder::Process().Take(),
                         "failed to include engine logs in support package: logs not found"));
  const std::string base = fs::path(res->PackagePath).stem().string();
  std::vector<std::string> logs;
  for (const auto& n : Entries(res->PackagePath)) {
    if (n.rfind(base + "/logs/", 0) == 0) logs.push_back(n.substr(base.size() + 1));
  }
  // The comparison is ordered, so it also fixes that a folder's entry comes before its content and
  // that the empty engine folder keeps an entry.
  EXPECT_EQ(logs, (std::vector<std::string>{"logs/", "logs/engine/", "logs/gui/", "logs/gui/app.log"}));
}

TEST_F(PackageTest, MissingRunFailsBeforeAnythingIsWritten) {
  auto req = Request();
  // The valid run comes first, so a check made run by run while packaging would already have
  // written something. The missing output folder below shows that the IDs are looked at
  // beforehand.
  req.RunIDs = {second, "DOES-NOT-EXIST"};
  auto res = CreateSupportPackage(Context::Background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(CodeOf(res.error()), "engine.run.DOES_NOT_EXIST");
  EXPECT_EQ(testsupport::MetaOf(res.error(), "runID"), "DOES-NOT-EXIST");
  EXPECT_FALSE(fs::exists(req.OutputDirectory));
}

TEST_F(PackageTest, CancellingWhileZippingLeavesNothingBehind) {
  // 200 MiB of random bytes as the front end's log, so that the archive
  // takes long enough to be interrupted.
  const std::string big = out.Join("big.log");
  {
    std::ofstream f(big, std::ios::binary);
    std::mt19937_64 rng(42);
    // 1 << 17 words of 8 bytes make 1 MiB, written 200 times below. Random data hardly compresses,
    // so the archive stays large, and the fixed seed gives the same bytes on each run.
    std::vector<uint64_t> chunk(1 << 17);
    for (int i = 0; i < 200; ++i) {
      for (auto& v : chunk) v = rng();
      f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
  }
  auto req = Request();
  req.GUILogLocation = big;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> stop{false};
  std::atomic<bool> saw_tmp{false};
  // cancel comes from a structured binding, which a lambda could not capture directly before
  // C++20, hence the copy under the same name.
  std::thread watcher([&, cancel = cancel] {
    while (!stop) {
      for (const auto& n : DirNames(req.OutputDirectory)) {
        // Waits for the archive's temporary name, not just for some file, so that the cancellation
        // falls into the zipping and not into the copying before it. The pause that follows gives
        // the zipping time to get going.
        if (util::TempNameWriter(n, "support_pkg.zip") > 0) {
          saw_tmp = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          cancel();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto res = CreateSupportPackage(ctx, req);
  // Ends the watcher also when the call returned before the temporary name was seen; otherwise the
  // join below would wait for ever.
  stop = true;
  watcher.join();
  // Without this check the test could fail for a misleading reason: if the name was not seen,
  // nothing was cancelled and the results below would describe an ordinary call.
  ASSERT_TRUE(saw_tmp.load());
  ASSERT_FALSE(res.ok()) << res->PackagePath;
  EXPECT_EQ(CodeOf(res.error()), "engine.common.USER_CANCELED");
  EXPECT_TRUE(DirNames(req.OutputDirectory).empty()) << ::testing::PrintToString(DirNames(req.OutputDirectory));
}

TEST_F(PackageTest, TwoPackagesInOneSecondGetTwoArchives) {
  auto req = Request();
  std::vector<std::string> paths(2);
  std::thread a([&] {
    auto r = CreateSupportPackage(Context::Background(), req);
    if (r.ok()) paths[0] = r->PackagePath;
  });
  std::thread b([&] {
    auto r = CreateSupportPackage(Context::Background(), req);
    if (r.ok()) paths[1] = r->PackagePath;
  });
  a.join();
  b.join();
  ASSERT_FALSE(paths[0].empty());
  ASSERT_FALSE(paths[1].empty());
  // Within one second both calls start from the same base name and one has to move on to a suffix.
  // If the clock ticks between them the names differ anyway, so the test does not depend on its
  // timing.
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_EQ(DirNames(req.OutputDirectory).size(), 2u);
}

// A call killed mid-way leaves its staging folder and its archive's
// temporary folder, under the shared temporary names, with files in them:
// the next package removes both, and a live writer's stay.
TEST_F(PackageTest, AKilledCallsTemporariesGoWithTheNextPackage) {
  auto req = Request();
  fs::create_directories(req.OutputDirectory);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child has to end by a signal or _exit; returning would run the rest of the test program a
  // second time. SIGKILL lets no destructor or handler clean up, which is the state the test
  // needs.
  if (pid == 0) {
    util::UniqueFd out(::open(req.OutputDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const char* base : {"support_pkg", "support_pkg.zip"}) {
      std::string name;
      if (util::MakeTempDirAt(out.get(), base, 0700, &name) != 0) ::_exit(1);
      // With a file inside, the left-over folder cannot be removed by a plain rmdir; its content
      // has to go first.
      const std::string inner = name + "/half";
      const int fd = ::openat(out.get(), inner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, "PK", 2) != 2) ::_exit(1);
    }
    ::raise(SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A failed step in the child exits with 1, so this tells a broken setup from the intended death.
  // The waitpid above also reaps the child, so its process ID no longer belongs to a process when
  // the next package looks at the temporaries.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(DirNames(req.OutputDirectory).size(), 2u);
  // The parent of this process is alive and is not the process making the package, so a temporary
  // folder carrying its process ID stands for another writer still at work.
  const std::string live = util::TempNameFor("support_pkg.zip", static_cast<long>(::getppid()), 1);
  fs::create_directory(req.OutputDirectory + "/" + live);

  auto res = CreateSupportPackage(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << errors::TextOf(res.error());
  // DirNames sorts, so this also relies on the live temporary name coming before the package's
  // name.
  EXPECT_EQ(DirNames(req.OutputDirectory),
            (std::vector<std::string>{live, fs::path(res->PackagePath).filename().string()}));
  auto [test_out, test_rc] = Sh("unzip -t '" + res->PackagePath + "'");
  EXPECT_EQ(test_rc, 0) << test_out;
}

// The output folder in another user's home, as root reaches it under sudo:
// the folders root makes there and the archive are the user's, and a link
// the user plants on the way is not followed.
class PackageUserHome : public PackageTest {
 protected:
  // The numbers are repeated in the expected texts "user 65534 controls" and in the chown of
  // PackageOwnSources; a change here has to be made there too.
  static constexpr uid_t kUser = 65534;
  static constexpr gid_t kGroup = 65534;

  void SetUp() override {
    // Skipping before the parent's SetUp leaves runs null. That does no harm, because a skip in
    // SetUp keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
    PackageTest::SetUp();
    // The second user has to pass through this folder to reach their home. The vault beside it is
    // 0700 and root's, so they can name it in a link but not enter it.
    ASSERT_EQ(::chmod(base_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home_.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::mkdir(vault_.c_str(), 0700), 0);
    if (!testsupport::RunUnprivileged([&] { return ::access(home_.c_str(), W_OK) == 0; })) {
      GTEST_SKIP() << "the second user cannot reach the temporary folder";
    }
  }

  // Declared before home_ and vault_, whose initialisers use it.
  testsupport::TempDir base_{"support-user-home"};
  const std::string home_ = base_.Join("home");
  const std::string vault_ = base_.Join("vault");
};

TEST_F(PackageUserHome, TheFoldersMadeAndTheArchiveAreTheUsers) {
  auto req = Request();
  req.OutputDirectory = home_ + "/support/packages";
  auto res = CreateSupportPackage(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << errors::TextOf(res.error());
  // The list includes the folder made on the way, not just the output folder. lstat looks at the
  // entry itself, so a link in its place would not pass by way of its target's owner.
  for (const std::string& path : {home_ + "/support", req.OutputDirectory, res->PackagePath}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, kUser) << path;
    EXPECT_EQ(st.st_gid, kGroup) << path;
  }
  EXPECT_EQ(DirNames(req.OutputDirectory), std::vector<std::string>{fs::path(res->PackagePath).filename().string()});
  // The user can remove their package.
  EXPECT_TRUE(testsupport::RunUnprivileged([&] { return ::unlink(res->PackagePath.c_str()) == 0; }));
}

TEST_F(PackageUserHome, ALinkTheUserPlantsOnTheWayIsNotFollowed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"support", vault_},          // the output folder's parent
      {"support", "../vault"},      // the same, relative
      {"support/packages", vault_},  // the output folder itself
  };
  for (const auto& [link, target] : cases) {
    SCOPED_TRACE(link + " -> " + target);
    fs::remove_all(home_ + "/support");
    const std::string at = home_ + "/" + link;
    // Run as the user so that the link belongs to them. The package itself is made as root, who
    // could write into the vault, so the vault stays empty just because the link is refused.
    ASSERT_TRUE(testsupport::RunUnprivileged([&] {
      std::error_code ec;
      fs::create_directories(fs::path(at).parent_path(), ec);
      return !ec && ::symlink(target.c_str(), at.c_str()) == 0;
    }));
    auto req = Request();
    req.OutputDirectory = home_ + "/support/packages";
    auto res = CreateSupportPackage(Context::Background(), req);
    ASSERT_FALSE(res.ok()) << res->PackagePath;
    EXPECT_NE(errors::TextOf(res.error()).find("symbolic link"), std::string::npos) << errors::TextOf(res.error());
    EXPECT_TRUE(DirNames(vault_).empty()) << ::testing::PrintToString(DirNames(vault_));
  }
}

// The sources of a package in another user's folders (their state folder,
// the front end's log folder, the configuration folder), as root collects
// them for that user: nothing a link of theirs names comes into the package,
// nor is a FIFO of theirs waited on; each is left out with a line of
// left_out.txt saying which and why.
class PackageUserSources : public PackageUserHome {
 protected:
  void SetUp() override {
    PackageUserHome::SetUp();
    // A skip or fatal failure in the parent's SetUp returns from that function alone, so this one
    // has to ask before it goes on and uses folders that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    // A root-only file and another user's 0600 file in a folder the first
    // user cannot enter.
    ASSERT_EQ(::mkdir(other_.c_str(), 0700), 0);
    testsupport::WriteFile(vault_ + "/secret.log", kSecret);
    testsupport::WriteFile(other_ + "/private.log", kSecret);
    ASSERT_EQ(::chown((other_ + "/private.log").c_str(), 65533, 65533), 0);
    ASSERT_EQ(::chmod((other_ + "/private.log").c_str(), 0600), 0);
    ASSERT_EQ(::chown(other_.c_str(), 65533, 65533), 0);
  }

  // Runs `plant` as the user in their home, with their own state folder,
  // log file and settings, then makes the package as root.
  // With `gui` the front end's logs are looked for there.
  Result<PackageResult> Collect(const std::function<bool()>& plant, PackageRequest& req, const std::string& gui = "") {
    // Written as the user, so the folders and files are theirs. own.log is the control: it shows
    // that collecting still works while the planted source is left out. plant runs last, so it can
    // replace a folder that was just made.
    EXPECT_TRUE(testsupport::RunUnprivileged([&] {
      std::error_code ec;
      fs::create_directories(home_ + "/state/quvexd", ec);
      fs::create_directories(home_ + "/gui", ec);
      fs::create_directories(home_ + "/config", ec);
      if (ec) return false;
      testsupport::WriteFile(home_ + "/state/quvexd/own.log", "own engine log");
      return plant();
    }));
    req.GUILogLocation = gui.empty() ? home_ + "/gui" : gui;
    req.ConfigDirectory = home_ + "/config";
    // Higher than the number of logs planted in any case, so a missing file was refused and not
    // cut off by the count.
    req.LogCount = 10;
    return CreateSupportPackage(Context::Background(), req);
  }

  // The tests search the unpacked archive for the part "secret-hash", so that text must stay in
  // step with their checks.
  static constexpr const char* kSecret = "root:$6$secret-hash:19000:0:99999:7:::\n";
  const std::string other_ = base_.Join("other");
  // Set after the UserDirs of PackageTest has been constructed, so it takes the place of that
  // value: engine logs are then looked for in the user's home.
  ScopedEnv state_{"XDG_STATE_HOME", home_ + "/state"};
};

// Every member of an archive, whole.
std::string AllMembers(const std::string& zip) {
  // Folder entries are skipped, as they have no content. A nested run archive would come in
  // compressed, where a text search finds nothing; the tests using this ask for no runs.
  std::string all;
  for (const auto& n : Entries(zip)) {
    if (!n.empty() && n.back() != '/') all += Member(zip, n);
  }
  return all;
}

TEST_F(PackageUserSources, NothingALinkOfTheUserNamesNorAFIFOComesIn) {
  // Returns the action instead of doing it, because the link has to be made later and as the user.
  // Both paths are captured by value, since the strings passed in are gone by then.
  auto link = [](const std::string& target, const std::string& at) {
    return [=] { return ::symlink(target.c_str(), at.c_str()) == 0; };
  };
  struct Case {
    std::string name;
    std::function<bool()> plant;
    std::string left_out;  // the source named in left_out.txt
    std::string why;       // what its line says
    bool own_log_kept;     // the user's own engine log still comes in
    std::string gui_link = "";  // with it, the front end's log folder is root's link to this
  };
  const std::vector<Case> cases = {
      {"linked log to a root-only file", link(vault_ + "/secret.log", home_ + "/state/quvexd/evil.log"),
       home_ + "/state/quvexd/evil.log", "symbolic link that user 65534 controls", true},
      {"linked log to another user's 0600 file", link(other_ + "/private.log", home_ + "/state/quvexd/evil.log"),
       home_ + "/state/quvexd/evil.log", "symbolic link that user 65534 controls", true},
      {"linked state folder",
       [&] { return fs::remove_all(home_ + "/state/quvexd") > 0 && link(vault_, home_ + "/state/quvexd")(); },
       home_ + "/state/quvexd", "symbolic link that user 65534 controls", false},
      {"relative link in a linked log folder",
       [&] {
         // gui leads to dots/deep, where app.log leads on to ../../../vault/secret.log: up from
         // deep to dots, to the home, to the base folder, then into the vault. The first link is
         // already refused, so the line in left_out.txt names gui and not app.log.
         std::error_code ec;
         fs::remove_all(home_ + "/gui", ec);
         fs::create_directories(home_ + "/dots/deep", ec);
         return !ec && link("../../../vault/secret.log", home_ + "/dots/deep/app.log")() &&
                link("dots/deep", home_ + "/gui")();
       },
       home_ + "/gui", "symbolic link that user 65534 controls", true},
      // Root's own link to the user's folder: followed, and the user's
      // relative link inside it is not.
      {"relative link in a folder root's link names",
       [&] {
         std::error_code ec;
         fs::create_directories(home_ + "/dots/deep", ec);
         return !ec && link("../../../vault/secret.log", home_ + "/dots/deep/app.log")();
       },
       home_ + "/dots/deep/app.log", "symbolic link that user 65534 controls", true, home_ + "/dots/deep"},
      {"linked settings to another user's 0600 file",
       link(other_ + "/private.log", home_ + "/config/settings.json"), home_ + "/config/settings.json",
       "symbolic link that user 65534 controls", true},
      {"FIFO among the logs", [&] { return ::mkfifo((home_ + "/state/quvexd/pipe.log").c_str(), 0600) == 0; },
       home_ + "/state/quvexd/pipe.log", "is not a regular file (it is a FIFO)", true},
      {"FIFO as the front end's log", [&] {
         // The FIFO takes the place of the folder Collect made. Opening one for reading normally
         // waits for a writer, and none comes here, so a package that opened it would hang.
         std::error_code ec;
         fs::remove_all(home_ + "/gui", ec);
         return ::mkfifo((home_ + "/gui").c_str(), 0600) == 0;
       },
       home_ + "/gui", "is not a regular file (it is a FIFO)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Starts each case from an empty home. remove_all deletes a link itself and not what it names,
    // so the secret in the vault survives from case to case.
    for (const char* d : {"state", "gui", "dots", "config"}) fs::remove_all(home_ + "/" + d, ec);
    auto req = Request();
    std::string gui;
    if (!c.gui_link.empty()) {
      // Root's link in root's folder.
      gui = base_.Join("gui");
      fs::remove(gui, ec);
      ASSERT_EQ(::symlink(c.gui_link.c_str(), gui.c_str()), 0);
    }
    auto res = Collect(c.plant, req, gui);
    ASSERT_TRUE(res.ok()) << errors::TextOf(res.error());
    const std::string zip = res->PackagePath;
    const std::string base = fs::path(zip).stem().string();
    EXPECT_EQ(AllMembers(zip).find("secret-hash"), std::string::npos);
    const std::string notes = Member(zip, base + "/left_out.txt");
    // The " is " right after the path makes sure the line is about this very source and not about
    // a longer path that begins the same way.
    EXPECT_NE(notes.find(c.left_out + " is "), std::string::npos) << notes;
    EXPECT_NE(notes.find(c.why), std::string::npos) << notes;
    const auto names = Entries(zip);
    // Counting also catches a log taken in twice. In the linked state folder case 0 is expected,
    // because own.log was deleted together with the folder the link replaces.
    EXPECT_EQ(std::count(names.begin(), names.end(), base + "/logs/engine/own.log"), c.own_log_kept ? 1 : 0)
        << ::testing::PrintToString(names);
    // All cases share one output folder. With the archive gone, a case that falls into the same
    // second gets the plain name again, and the entry paths are built from that name.
    fs::remove(zip, ec);
  }
}

// A second name of a root-only file that the user made among their logs
// (where fs.protected_hardlinks is off; root makes it here): the file is
// left out and said so, and the user's own log still comes in.
TEST_F(PackageUserSources, ASecondNameOfARootOnlyFileAmongTheLogsIsLeftOut) {
  auto req = Request();
  // The first package serves as preparation: it creates the user's folders and fills req. Its
  // archive is dropped, root then adds the hard link, and the same request is packaged again.
  auto res = Collect(
      [&] {
        return true;
      },
      req);
  ASSERT_TRUE(res.ok()) << errors::TextOf(res.error());
  std::error_code ec;
  fs::remove(res->PackagePath, ec);
  ASSERT_EQ(::link((vault_ + "/secret.log").c_str(), (home_ + "/state/quvexd/old.log").c_str()), 0);
  res = CreateSupportPackage(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << errors::TextOf(res.error());
  const std::string zip = res->PackagePath;
  const std::string base = fs::path(zip).stem().string();
  EXPECT_EQ(AllMembers(zip).find("secret-hash"), std::string::npos);
  const std::string notes = Member(zip, base + "/left_out.txt");
  // The two names are secret.log in the vault and old.log among the logs. A hard link is a regular
  // file, so neither the link check nor the file type would show it; the number of names does.
  EXPECT_NE(notes.find(home_ + "/state/quvexd/old.log has 2 names (hard links)"), std::string::npos) << notes;
  const auto names = Entries(zip);
  EXPECT_EQ(std::count(names.begin(), names.end(), base + "/logs/engine/own.log"), 1)
      << ::testing::PrintToString(names);
  fs::remove(zip, ec);
}

// The same links made by a user for their own package, of their own files:
// followed as before.
TEST(PackageOwnSources, AUsersOwnLinksToTheirOwnFilesStillComeIn) {
  TempDir base("support-own");
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  const std::string home = base.Join("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  // As root the home is handed to the user the child will run as; otherwise this process already
  // owns it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  }
  ScopedEnv h("HOME", home);
  ScopedEnv state("XDG_STATE_HOME", home + "/state");
  ScopedEnv config("QUVEXD_CONFIG_DIR", home + "/config");
  ScopedEnv data("QUVEXD_DATA_DIR", home + "/data");
  ScopedEnv tmp("TMPDIR", home);
  const std::string listing = home + "/listing";
  // In a child as that user: gtest's checks would not reach this process,
  // so the child writes what it saw and the checks are made here.
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    std::error_code ec;
    for (const char* d : {"/state", "/dots/deep", "/dotlogs", "/config", "/keep"}) fs::create_directories(home + d, ec);
    if (ec) return false;
    testsupport::WriteFile(home + "/keep/engine.txt", "linked engine log");
    testsupport::WriteFile(home + "/keep/app.txt", "relative gui log");
    testsupport::WriteFile(home + "/keep/settings.txt", "{\"own\": true}\n");
    testsupport::WriteFile(home + "/dotlogs/quvexd.log", "engine log in a linked folder");
    // The relative targets start from the folder that holds the link: ../../keep/app.txt goes from
    // dots/deep up to the home. linked.log points to engine.txt, so the link's own name has to
    // meet the ".log" rule and name the copy, not its target.
    bool ok = ::symlink((home + "/dotlogs").c_str(), (home + "/state/quvexd").c_str()) == 0 &&
              ::symlink((home + "/keep/engine.txt").c_str(), (home + "/dotlogs/linked.log").c_str()) == 0 &&
              ::symlink("../../keep/app.txt", (home + "/dots/deep/app.log").c_str()) == 0 &&
              ::symlink("dots/deep", (home + "/gui").c_str()) == 0 &&
              ::symlink("../keep/settings.txt", (home + "/config/settings.json").c_str()) == 0;
    if (!ok) return false;
    PackageRequest req;
    req.OutputDirectory = home + "/out";
    req.GUILogLocation = home + "/gui";
    req.ConfigDirectory = home + "/config";
    req.LogCount = 10;
    auto res = CreateSupportPackage(Context::Background(), req);
    if (!res.ok()) {
      // The error is passed on as text and the child still reports success, so that the parent can
      // show the reason when it finds the "failed: " prefix.
      testsupport::WriteFile(listing, "failed: " + errors::TextOf(res.error()));
      return true;
    }
    testsupport::WriteFile(listing, res->PackagePath);
    return true;
  }));
  std::ifstream in(listing);
  std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(zip.rfind("failed: ", 0), std::string::npos) << zip;
  const std::string base_name = fs::path(zip).stem().string();
  const std::map<std::string, std::string> want = {
      {"logs/engine/quvexd.log", "engine log in a linked folder"},
      {"logs/engine/linked.log", "linked engine log"},
      {"logs/gui/app.log", "relative gui log"},
      {"settings/settings.json", "{\"own\": true}\n"},
  };
  for (const auto& [name, content] : want) EXPECT_EQ(Member(zip, base_name + "/" + name), content) << name;
  const auto names = Entries(zip);
  // With nothing refused there must be no left_out.txt at all, not even an empty one.
  EXPECT_EQ(std::count(names.begin(), names.end(), base_name + "/left_out.txt"), 0)
      << Member(zip, base_name + "/left_out.txt");
}

TEST(HostInfo, DiskUsageGetsAFinalLineFeedAndAFailureOnlyDropsTheFile) {
  UserDirs u;
  TempDir pkg;
  // The injected function stands in for df, so the output is known and has no final line feed:
  // "Filesystem" has to be stored as "Filesystem\n".
  ASSERT_EQ(collectHostInfoWithOpts(Context::Background(), nlohmann::json::object(), pkg.path(),
                                    [](const Context&) -> Result<std::string> { return std::string("Filesystem"); }),
            nullptr);
  EXPECT_EQ(testsupport::ReadFile(pkg.Join("system/disk_usage.txt")), "Filesystem\n");
  TempDir pkg2;
  ASSERT_EQ(collectHostInfoWithOpts(Context::Background(), nlohmann::json::object(), pkg2.path(),
                                    [](const Context&) -> Result<std::string> { return errors::New("no df"); }),
            nullptr);
  EXPECT_TRUE(fs::exists(pkg2.Join("system/host_info.json")));
  EXPECT_FALSE(fs::exists(pkg2.Join("system/disk_usage.txt")));
}

TEST(CommandRunner, CombinesOutputAndStopsWithTheContext) {
  auto run = defaultCommandRunner();
  auto out = run(Context::Background(), "/bin/sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(out.ok()) << errors::TextOf(out.error());
  // The shell writes the two lines one after the other, and the result keeps that order across
  // standard output and standard error.
  EXPECT_EQ(*out, "out\nerr\n");
  EXPECT_FALSE(run(Context::Background(), "/bin/sh", {"-c", "exit 3"}).ok());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  // The command outlasts the test's time limit: it returns only because
  // the context's end stopped it.
  auto slow = run(ctx, "/bin/sh", {"-c", "sleep 3600"});
  EXPECT_FALSE(slow.ok());
  cancel();
}

// The daemon raises its own soft limit of open files: a command it runs gets
// the limits it started with, as the user's shell gave them.
TEST(CommandRunner, TheCommandGetsTheLimitsTheCallerStartedWith) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The test sets a soft limit of 500, which must lie below the hard limit so that there is room
  // to raise it again.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 512) {
    GTEST_SKIP() << "the hard limit of open files (" << saved.rlim_max << ") leaves no lower soft one to try";
  }
  rlimit start = saved;
  start.rlim_cur = 500;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
  process::LimitOwnResources();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  // The recorded start value is compared instead of 500, because the limits may have been noted
  // earlier in this process.
  const rlim_t recorded = process::StartLimits().nofile.rlim_cur;
  auto out = defaultCommandRunner()(Context::Background(), "/bin/sh", {"-c", "ulimit -Sn; ulimit -Hn"});
  // Restored before any check that could leave the test, since the limit holds for the whole
  // process and the tests after this one.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // If the raised limit equals the recorded one, the command's output would look the same
  // whichever of the two it was given, and the comparison would prove nothing.
  if (raised.rlim_cur == recorded) GTEST_SKIP() << "the soft limit could not be raised above " << recorded;
  ASSERT_TRUE(out.ok()) << errors::TextOf(out.error());
  // ulimit prints a word, not a number, for a limit that is not set.
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  EXPECT_EQ(*out, text(recorded) + "\n" + text(saved.rlim_max) + "\n");
}

// The daemon runs commands from one of its many threads, with SIGTERM caught
// and signals blocked there: the command starts with none of that, and no
// code of the daemon runs in the child before the program.
TEST(CommandRunner, TheCommandGetsDefaultSignalsAndNoCodeOfTheCaller) {
  testsupport::DaemonLikeSignals parent;
  auto run = defaultCommandRunner();
  // Found on PATH, as before; cat shows its own status.
  auto out = run(Context::Background(), "cat", {"/proc/self/status"});
  ASSERT_TRUE(out.ok()) << errors::TextOf(out.error());
  const auto masks = testsupport::ParseSignalMasks(*out);
  ASSERT_TRUE(masks.read) << *out;
  EXPECT_EQ(masks.blocked, 0u) << *out;
  // Ignored signals are judged just within kStandardSignals, while the blocked and caught sets
  // have to be empty altogether.
  EXPECT_EQ(masks.ignored & testsupport::kStandardSignals, 0u) << *out;
  EXPECT_EQ(masks.caught, 0u) << *out;
  EXPECT_FALSE(parent.ForkHandlerRan());
  // Still its own process group, led by the command.
  auto group = run(Context::Background(), "/bin/sh", {"-c", "echo $$ $(ps -o pgid= -p $$)"});
  ASSERT_TRUE(group.ok()) << errors::TextOf(group.error());
  // Both values are read as words, which drops blanks and the line feed. $$ is the shell's own
  // process ID; when it equals the group ID, the shell leads its group.
  std::istringstream words(*group);
  std::string pid, pgid;
  words >> pid >> pgid;
  EXPECT_EQ(pid, pgid) << *group;
  // A program that cannot be found has to come back as an error, not as a success with empty
  // output.
  EXPECT_FALSE(run(Context::Background(), "no-such-program-for-the-runner", {}).ok());
}

}  // namespace
}  // namespace lumetra::support
