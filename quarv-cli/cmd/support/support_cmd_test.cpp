// `quvex support collect` through the real program and the daemon it starts,
// with the archives read back by the system's unzip.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/util/text.h"

extern char** environ;

namespace lumetra::supportcmd {
namespace {

namespace fs = std::filesystem;

std::pair<std::string, int> Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

std::vector<std::string> Entries(const std::string& zip) {
  auto [out, rc] = Sh("unzip -Z1 '" + zip + "'");
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

// Entries below logs/<source>/ that are files.
size_t LogFiles(const std::vector<std::string>& entries, const std::string& source) {
  size_t n = 0;
  for (const auto& e : entries) {
    auto pos = e.find("/logs/" + source + "/");
    if (pos != std::string::npos && e.back() != '/') ++n;
  }
  return n;
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SupportCollect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new clitest::TempDir("support-cmd");
    quvex_ = new clitest::PrivateQuvex(QUVEX_BINARY, root_->Join("q"));
    // Engine log files of the daemon's state directory, newest last.
    const std::string state = quvex_->root() + "/home/.local/state/quvexd";
    fs::create_directories(state);
    for (int i = 0; i < 5; ++i) {
      const std::string p = state + "/old" + std::to_string(i) + ".log";
      std::ofstream(p) << "old log " << i;
      struct utimbuf ub {1000 + i, 1000 + i};
      ::utime(p.c_str(), &ub);
    }
    auto start = quvex_->Run({"daemon", "start"});
    ASSERT_EQ(start.code, 0) << start.out << start.err;
  }
  static void TearDownTestSuite() {
    quvex_->StopAndRemove();
    delete quvex_;
    delete root_;
  }
  static std::string SupportDir() { return quvex_->root() + "/home/.local/share/quvexd/support"; }

  static clitest::TempDir* root_;
  static clitest::PrivateQuvex* quvex_;
};

clitest::TempDir* SupportCollect::root_ = nullptr;
clitest::PrivateQuvex* SupportCollect::quvex_ = nullptr;

TEST_F(SupportCollect, JSONPrintsOneEnvelopeAndTheArchiveIsInTheDataDirectory) {
  auto r = quvex_->Run({"support", "collect", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line: " << r.out;
  auto env = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(env["code"], "0");
  const auto& data = env["data"];
  std::vector<std::string> keys;
  for (auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"package_path", "package_size_bytes", "package_size_display"}));
  const std::string path = data["package_path"];
  EXPECT_EQ(fs::path(path).parent_path().string(), SupportDir());
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(data["package_size_bytes"].get<uint64_t>(), fs::file_size(path));
  EXPECT_EQ(data["package_size_display"], util::FormatBytesIEC(fs::file_size(path)));
  auto entries = Entries(path);
  EXPECT_EQ(LogFiles(entries, "engine"), 3u);  // the default count, from five candidates
  EXPECT_EQ(LogFiles(entries, "gui"), 0u);
}

TEST_F(SupportCollect, TextReportsTheInfoMessageAndLogCountZeroTakesOne) {
  auto r = quvex_->Run({"support", "collect", "--log-count", "0"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string prefix = "[Info]: Orvane Lumetra created a support package at `";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  const std::string rest = r.out.substr(prefix.size());
  const std::string path = rest.substr(0, rest.find('`'));
  ASSERT_TRUE(fs::exists(path)) << path;
  EXPECT_NE(rest.find("` (" + util::FormatBytesIEC(fs::file_size(path)) + "), readable only by its owner."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(r.out.find("Review the package for sensitive information"), std::string::npos);
  EXPECT_EQ(LogFiles(Entries(path), "engine"), 1u);
}

TEST_F(SupportCollect, UnknownRunFailsAndWritesNoArchive) {
  const auto before = Files(SupportDir());
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"support", "collect", "no-such-run"};
    if (json) args.push_back("--json");
    auto r = quvex_->Run(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("engine.run.DOES_NOT_EXIST"), std::string::npos) << r.out;
    if (json) {
      auto env = nlohmann::json::parse(r.out);
      EXPECT_EQ(env["code"], "-1");
      EXPECT_EQ(env["error"]["metadata"]["runID"], "no-such-run") << r.out;
    }
  }
  EXPECT_EQ(Files(SupportDir()), before);
}

TEST_F(SupportCollect, RelativeOutputDirectoryIsTheCommandsOwn) {
  const std::string work = quvex_->root() + "/work";
  fs::create_directories(work);
  clitest::RunOptions o;
  o.env = quvex_->env();
  o.workdir = work;
  o.scratch = quvex_->root();
  o.close_stdin = true;
  auto r = clitest::RunProgram(QUVEX_BINARY,
                               {"-p", std::to_string(quvex_->port()), "support", "collect", "--output-dir", "out",
                                "--json"},
                               o);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string path = nlohmann::json::parse(r.out)["data"]["package_path"];
  EXPECT_EQ(fs::path(path).parent_path().string(), work + "/out");
  EXPECT_EQ(Files(work + "/out").size(), 1u);
  // The daemon made the folder: its owner's alone, the package too.
  EXPECT_EQ(fs::status(work + "/out").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// What a daemon killed while it made a package left in the output folder
// (its staging folder and its archive's temporary folder, under the shared
// temporary names, each with a file in it) goes with the next package.
TEST_F(SupportCollect, AKilledCollectionsTemporariesGoWithTheNext) {
  const std::string out_dir = quvex_->root() + "/killed-out";
  fs::create_directories(out_dir);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const char* base : {"support_pkg", "support_pkg.zip"}) {
      const std::string dir = out_dir + "/." + base + "." + std::to_string(::getpid()) + "-42.tmp";
      if (::mkdir(dir.c_str(), 0700) != 0) ::_exit(1);
      std::ofstream(dir + "/half") << "PK";
    }
    ::raise(SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(Files(out_dir).size(), 2u);
  auto r = quvex_->Run({"support", "collect", "--output-dir", out_dir, "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string path = nlohmann::json::parse(r.out)["data"]["package_path"];
  EXPECT_EQ(Files(out_dir), std::vector<std::string>{fs::path(path).filename().string()});
}

// Root's daemon making a package in another user's folder (as under sudo):
// the folders it makes there and the archive are that user's.
TEST_F(SupportCollect, AsRootInAnotherUsersFolderThePackageIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's folder";
  clitest::TempDir base("support-other-home");
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  const std::string home = base.Join("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const std::string out_dir = home + "/support/packages";
  auto r = quvex_->Run({"support", "collect", "--output-dir", out_dir, "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string path = nlohmann::json::parse(r.out)["data"]["package_path"];
  for (const std::string& p : {home + "/support", out_dir, path}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
  }
  EXPECT_EQ(Files(out_dir), std::vector<std::string>{fs::path(path).filename().string()});
}

// Root's daemon collecting a folder where another user's link and a FIFO
// sit: neither the file the link names nor the FIFO is read (the command
// ends), and the package says what it left out and why.
TEST_F(SupportCollect, AsRootAnotherUsersLinkAndAFIFOAreLeftOutAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a link of another user";
  clitest::TempDir vault("support-vault");
  const std::string secret = vault.Join("shadow");
  {
    std::ofstream(secret) << "root:$6$hidden-hash:19000:0:99999:7:::\n";
  }
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string state = quvex_->root() + "/home/.local/state/quvexd";
  const std::string link = state + "/planted.log";
  const std::string fifo = state + "/pipe.log";
  struct Remove {
    std::vector<std::string> paths;
    ~Remove() {
      for (const auto& p : paths) ::unlink(p.c_str());
    }
  } remove{{link, fifo}};
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const std::string out_dir = quvex_->root() + "/left-out";
  auto r = quvex_->Run({"support", "collect", "--log-count", "20", "--output-dir", out_dir, "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string path = nlohmann::json::parse(r.out)["data"]["package_path"];
  const std::string base = fs::path(path).stem().string();
  auto entries = Entries(path);
  EXPECT_EQ(LogFiles(entries, "engine"), 6u);  // the five old logs and the daemon's own
  std::string all;
  for (const auto& e : entries) {
    if (e.back() != '/') all += Sh("unzip -p '" + path + "' '" + e + "'").first;
  }
  EXPECT_EQ(all.find("hidden-hash"), std::string::npos);
  auto [notes, rc] = Sh("unzip -p '" + path + "' '" + base + "/left_out.txt'");
  ASSERT_EQ(rc, 0) << notes;
  EXPECT_NE(notes.find(link + " is a symbolic link that user 65534 controls"), std::string::npos) << notes;
  EXPECT_NE(notes.find(fifo + " is not a regular file (it is a FIFO)"), std::string::npos) << notes;
  EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 2) << notes;
}

TEST_F(SupportCollect, InterruptWhileTheDaemonZipsCancelsAndLeavesNoTemporaryArchive) {
  // A large, incompressible newest log makes the archive slow to write; the
  // daemon's own log file is the other one of the two taken.
  const std::string state = quvex_->root() + "/home/.local/state/quvexd";
  const std::string big = state + "/zz-big.log";
  {
    std::ofstream f(big, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> chunk(1 << 17);
    for (int i = 0; i < 200; ++i) {
      for (auto& v : chunk) v = rng();
      f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
  }
  const std::string out_dir = quvex_->root() + "/cancel-out";
  const std::string out_file = quvex_->root() + "/cancel.stdout";
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : quvex_->env()) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {QUVEX_BINARY, "-p", std::to_string(quvex_->port()), "support", "collect",
                                   "--output-dir", out_dir, "--log-count", "2", "--json"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, QUVEX_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  bool saw_tmp = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!saw_tmp && std::chrono::steady_clock::now() < deadline) {
    for (const auto& n : Files(out_dir)) {
      if (n.rfind(".support_pkg.zip.", 0) == 0) saw_tmp = true;
    }
    if (!saw_tmp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove(big);
  ASSERT_TRUE(saw_tmp) << "the daemon never started the archive";
  // The cancellation is an outcome of severity Info: exit 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string out = testsupport::ReadFile(out_file);
  ASSERT_TRUE(nlohmann::json::accept(out)) << out;
  EXPECT_EQ(nlohmann::json::parse(out)["error"]["message_code"], "engine.common.USER_CANCELED") << out;
  // The daemon removes its temporary archive once it sees the cancelled call.
  bool clean = false;
  for (int i = 0; i < 200 && !clean; ++i) {
    clean = Files(out_dir).empty();
    if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(clean) << ::testing::PrintToString(Files(out_dir));
}

}  // namespace
}  // namespace lumetra::supportcmd
