/*
 * Checks the telemetry library in process, from the ID file on disk to the HTTPS request that
 * carries an event. The first tests create, race for, damage and link the ID and marker files in
 * temporary folders, some of them as root in another user's home. The middle ones call
 * prepareEvent and then envelope directly, to see what an event turns into and what is refused.
 * The last ones run a whole Service against Stub, a scripted HTTPS server, and judge it by the
 * requests that arrive. Those tests mostly call Close before counting requests, because it drains
 * the queue.
 */
#include "quarv-engine/producttelemetry/producttelemetry.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"

#include "quarv-engine/clientcontext/clientcontext.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/messagecheck.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/userdirs/userdirs.h"

namespace lumetra::producttelemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CauseTextOf;
using testsupport::CodeOf;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Serves both as the delivery key and as the envelope's iKey. The envelope's name carries it too,
// there with the hyphens taken out.
constexpr const char* kKey = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Builds the client context that prepareEvent takes the client, version and operation name from.
// With the default empty version the event gets no version property.
Context WithClient(const std::string& kind, const std::string& version = "") {
  clientcontext::Info info;
  info.Client = kind;
  info.Version = version;
  info.OperationName = "/quarv.Quarv/SendTelemetryEvent";
  return clientcontext::WithInfo(Context::Background(), info);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // The check is not fatal, so after a failed stat the zeroed struct makes the result 0, which
  // matches none of the modes the tests expect.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// ---- identity and markers ----

TEST(UserID, CreatedOnceWithMode0600AndReadBackTrimmed) {
  TempDir d;
  // Neither a nor a/b exists yet, so the call has to make the folders as well as the file.
  const std::string dir = d.Join("a/b");
  auto id = GetOrCreateUserID(dir);
  ASSERT_TRUE(id.ok()) << errors::TextOf(id.error());
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(ReadFile(dir + "/telemetry-user-id"), *id + "\n");
  EXPECT_EQ(ModeOf(dir + "/telemetry-user-id"), 0600u);
  auto again = GetOrCreateUserID(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
}

TEST(UserID, AcceptedFormsAndDamagedFilesThatAreNeverReplaced) {
  struct Case {
    std::string content;
    std::string want;  // "" = the call fails
  };
  // Accepted text comes back as written apart from the outer white space: braces, the URN prefix
  // and a missing hyphen form are all kept. Among the refused ones is an ID one digit short, and
  // an empty file, which counts as damaged and not as absent.
  const std::vector<Case> cases = {
      {" 123e4567-e89b-42d3-a456-426614174000\n", "123e4567-e89b-42d3-a456-426614174000"},
      {"{123e4567-e89b-42d3-a456-426614174000}", "{123e4567-e89b-42d3-a456-426614174000}"},
      {"URN:UUID:123e4567-e89b-42d3-a456-426614174000", "URN:UUID:123e4567-e89b-42d3-a456-426614174000"},
      {"123e4567e89b42d3a456426614174000", "123e4567e89b42d3a456426614174000"},
      {"not a uuid\n", ""},
      {"123e4567-e89b-42d3-a456-42661417400", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string path = d.Write("telemetry-user-id", c.content);
    // The second call shows that the first left no trace: a damaged file must fail again instead
    // of having been replaced by a new ID in between.
    for (int call = 0; call < 2; ++call) {
      auto id = GetOrCreateUserID(d.path());
      if (c.want.empty()) {
        EXPECT_FALSE(id.ok()) << "content " << c.content;
      } else {
        ASSERT_TRUE(id.ok()) << c.content << ": " << errors::TextOf(id.error());
        EXPECT_EQ(*id, c.want);
      }
    }
    EXPECT_EQ(ReadFile(path), c.content);
  }
}

TEST(UserID, RacingProcessesAgreeOnOneIDAndLeaveNoTemporaryFile) {
  for (int round = 0; round < 5; ++round) {
    TempDir d;
    const std::string dir = d.Join("ids");
    constexpr int kProcs = 16;
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i) {
      // Separate processes share no lock or memory, so they can agree through the file system
      // alone. The child leaves by _exit, which keeps it from running the parent's destructors,
      // such as the one of TempDir, or the rest of the tests.
      pid_t pid = ::fork();
      if (pid == 0) {
        auto id = GetOrCreateUserID(dir);
        if (id.ok()) {
          // The stream is a temporary, so it is flushed and closed at the end of this statement. A
          // named stream in the child's outer scope would lose its text, since _exit runs no
          // destructors.
          std::ofstream(d.Join("out-" + std::to_string(i))) << *id;
        }
        ::_exit(id.ok() ? 0 : 1);
      }
      pids.push_back(pid);
    }
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> ids;
    for (int i = 0; i < kProcs; ++i) ids.insert(ReadFile(d.Join("out-" + std::to_string(i))));
    // Sixteen outputs go into the set, and one element left means that all of them read the same.
    // A process that returned its own ID after losing the race would make it two.
    EXPECT_EQ(ids.size(), 1u);
    // The file and nothing else: no writer's temporary is left.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"telemetry-user-id"});
    EXPECT_EQ(ReadFile(dir + "/telemetry-user-id"), *ids.begin() + "\n");
  }
}

TEST(UserID, ALinkedFileIsReadThroughAndStaysALinkAndAMarkerIsWrittenThroughItsLink) {
  TempDir d;
  const std::string dir = d.Mkdir("state");
  const std::string real = d.Write("dotfiles/id", "123e4567-e89b-42d3-a456-426614174000\n");
  // A relative link is resolved from the folder it lies in, so from state this text leads to
  // dotfiles/id beside it.
  ASSERT_EQ(::symlink("../dotfiles/id", (dir + "/telemetry-user-id").c_str()), 0);
  auto id = GetOrCreateUserID(dir);
  ASSERT_TRUE(id.ok()) << errors::TextOf(id.error());
  EXPECT_EQ(*id, "123e4567-e89b-42d3-a456-426614174000");
  EXPECT_TRUE(fs::is_symlink(dir + "/telemetry-user-id"));

  // A marker linked into the dotfiles is replaced there, the link kept, and
  // an existing marker keeps its mode.
  const std::string marker = d.Write("dotfiles/dev", "old");
  ASSERT_EQ(::chmod(marker.c_str(), 0640), 0);
  ASSERT_EQ(::symlink(marker.c_str(), (dir + "/core-developer-marker").c_str()), 0);
  // The second argument stands for the internal marker and the third for the core-developer one,
  // so just the linked marker is written here.
  ASSERT_EQ(Mark(dir, false, true), nullptr);
  EXPECT_TRUE(fs::is_symlink(dir + "/core-developer-marker"));
  // The old text ended in d. A final Z shows that the time was written to the link's target.
  EXPECT_EQ(ReadFile(marker).back(), 'Z');
  EXPECT_EQ(ModeOf(marker), 0640u);
  EXPECT_TRUE(Classify(dir, std::chrono::system_clock::now()).IsCoreDev);
}

TEST(UserID, AKilledFirstRunsTemporaryIsSweptByTheNext) {
  TempDir d;
  const std::string dir = d.Mkdir("state");
  // A first run that dies with its temporary half written, under the name
  // every writer of the file uses.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // An O_PATH descriptor cannot be read from, but it can serve as the folder for calls that take
    // a directory descriptor, which is what CreateTempAt gets here.
    util::UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string name;
    const int fd = util::CreateTempAt(folder.get(), kUserIDFile, &name);
    // A failed preparation ends in a normal exit, so the parent's WIFSIGNALED check tells it apart
    // from the intended death by SIGKILL. That signal cannot be caught, so the child gets no
    // chance to clean up.
    if (fd < 0 || ::write(fd, "123e4567", 8) != 8) ::_exit(1);
    ::raise(SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  // waitpid also reaps the child. Until then its pid would still belong to a zombie process, and
  // the writer of the temporary would not be quite gone.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The comparison adds 0 or 1. It proves that the leftover exists and that its name leads back
    // to the dead child, without which the sweep below would be tested on nothing.
    left += util::TempNameWriter(e.path().filename().string(), kUserIDFile) == pid;
  }
  ASSERT_EQ(left, 1u);

  auto id = GetOrCreateUserID(dir);
  ASSERT_TRUE(id.ok()) << errors::TextOf(id.error());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"telemetry-user-id"});
  EXPECT_EQ(ReadFile(dir + "/telemetry-user-id"), *id + "\n");
}

// The telemetry folder in another user's home, as root finds it under sudo
// with that user's HOME kept, beside a folder only root may enter.
class TelemetryUserHome : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = 65534;
  static constexpr gid_t kGroup = 65534;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
    ASSERT_EQ(::chmod(base_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home_.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::mkdir(vault_.c_str(), 0700), 0);
    // The secret holds a well-formed ID on purpose. If root read it through a planted link,
    // GetOrCreateUserID would succeed and the test would notice; other text would be refused for
    // its form and hide that.
    testsupport::WriteFile(secret_, "123e4567-e89b-42d3-a456-426614174000\n");
    ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);
    // Asks as the second user whether the home can be written. Without that the user could plant
    // no links, and the tests are skipped.
    if (!testsupport::RunUnprivileged([&] { return ::access(home_.c_str(), W_OK) == 0; })) {
      GTEST_SKIP() << "the second user cannot reach the temporary folder";
    }
  }

  // Runs `body` as the user; fails the test when it returns false.
  void AsUser(const std::function<bool()>& body) { ASSERT_TRUE(testsupport::RunUnprivileged(body)); }

  // Each check catches a different kind of damage: the owner a chown through a link, the mode a
  // chmod, the content a write, and the folder listing a new file or a temporary left in the
  // vault.
  void ExpectVaultUntouched() {
    struct stat st {};
    ASSERT_EQ(::lstat(secret_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The mask takes in the set-user-ID, set-group-ID and sticky bits besides the permissions, so
    // those must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(secret_), "123e4567-e89b-42d3-a456-426614174000\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vault_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
  }

  TempDir base_{"telemetry-user-home"};
  // The paths are built from base_ and from one another in declaration order, so moving a member
  // up would make it use one that is not constructed yet.
  const std::string home_ = base_.Join("home");
  const std::string vault_ = base_.Join("vault");
  const std::string secret_ = vault_ + "/secret";
  const std::string dir_ = home_ + "/.local/state/orvane/lumetra";
};

TEST_F(TelemetryUserHome, TheIDFileAndTheFoldersRootMakesAreTheUsers) {
  // The user already has .local, closed to others. What lies below it is missing, so root makes
  // state, orvane and lumetra and each of them has to end up the user's.
  ASSERT_EQ(::mkdir((home_ + "/.local").c_str(), 0700), 0);
  ASSERT_EQ(::chown((home_ + "/.local").c_str(), kUser, kGroup), 0);
  auto id = GetOrCreateUserID(dir_);
  ASSERT_TRUE(id.ok()) << errors::TextOf(id.error());
  ASSERT_EQ(Mark(dir_, true, true), nullptr);
  for (const std::string rel : {"/.local/state", "/.local/state/orvane", "/.local/state/orvane/lumetra",
                                "/.local/state/orvane/lumetra/telemetry-user-id",
                                "/.local/state/orvane/lumetra/orvane-internal-marker",
                                "/.local/state/orvane/lumetra/core-developer-marker"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((home_ + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, kUser) << rel;
    EXPECT_EQ(st.st_gid, kGroup) << rel;
  }
  EXPECT_EQ(ModeOf(dir_ + "/telemetry-user-id"), 0600u);
  // The user reads their ID and replaces their markers as themselves.
  AsUser([&] {
    auto mine = GetOrCreateUserID(dir_);
    // This body runs as the user, so it fails if root left a folder or file the user cannot enter,
    // read or replace.
    return mine.ok() && *mine == *id && Mark(dir_, true, false) == nullptr;
  });
}

TEST_F(TelemetryUserHome, RootFollowsNoLinkTheUserPlants) {
  struct Case {
    std::string name;
    std::string link;    // below the home
    std::string target;  // the link's text
    bool marker;         // Mark rather than the ID
  };
  // Counted from lumetra, where the link lies, the five steps up are orvane, state, .local, the
  // home and the base folder, and vault is found there. The shorter ../../vault starts from .local
  // and needs two.
  const std::string rel_secret = "../../../../../vault/secret";
  const std::vector<Case> cases = {
      {"state folder to the vault", ".local/state", vault_, false},
      {"state folder to the vault, relative", ".local/state", "../../vault", false},
      {"product folder to the vault", ".local/state/orvane", vault_, true},
      {"ID file to the secret", ".local/state/orvane/lumetra/telemetry-user-id", secret_, false},
      {"ID file to the secret, relative", ".local/state/orvane/lumetra/telemetry-user-id", rel_secret, false},
      {"ID file to a new file in the vault", ".local/state/orvane/lumetra/telemetry-user-id", vault_ + "/new",
       false},
      {"ID file through a second link", ".local/state/orvane/lumetra/telemetry-user-id", "hop", false},
      {"internal marker to the secret", ".local/state/orvane/lumetra/orvane-internal-marker", secret_, true},
      {"core-developer marker to the secret", ".local/state/orvane/lumetra/core-developer-marker", rel_secret,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the links of the one before. remove_all deletes a link itself and
    // does not descend into its target, so the vault survives this.
    fs::remove_all(home_ + "/.local");
    const std::string link = home_ + "/" + c.link;
    const std::string parent = link.substr(0, link.rfind('/'));
    AsUser([&] {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec || ::symlink(c.target.c_str(), link.c_str()) != 0) return false;
      // For the second-link case the ID file points to hop, and hop in the same folder points to
      // the secret. A check of the first link's text alone would see a harmless relative name.
      return c.target != "hop" || ::symlink(secret_.c_str(), (parent + "/hop").c_str()) == 0;
    });
    if (c.marker) {
      // Only the marker the link stands for (or both for a linked folder).
      const bool internal = c.link.find("core-developer") == std::string::npos;
      const bool core_dev = c.link.find("orvane-internal") == std::string::npos;
      Error err = Mark(dir_, internal, core_dev);
      ASSERT_NE(err, nullptr);
      // The wording is checked as well as the failure, because a missing folder or a refused
      // permission would also give an error and would prove nothing about links.
      EXPECT_NE(errors::TextOf(err).find("symbolic link"), std::string::npos) << errors::TextOf(err);
    } else {
      auto id = GetOrCreateUserID(dir_);
      ASSERT_FALSE(id.ok()) << *id;
      EXPECT_NE(errors::TextOf(id.error()).find("symbolic link"), std::string::npos) << errors::TextOf(id.error());
    }
    EXPECT_FALSE(Classify(dir_, std::chrono::system_clock::now()).IsOrvaneInternal);
    ExpectVaultUntouched();
    struct stat st {};
    // The refusal must leave the planted link where it is. lstat sees the link, where stat would
    // report on its target.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

TEST(Markers, BothFalseCreatesNothingAndMarkWritesTheTime) {
  TempDir d;
  const std::string dir = d.Join("markers");
  // With both flags false not even the folder is made, so a call that has nothing to record leaves
  // no trace on disk.
  ASSERT_EQ(Mark(dir, false, false), nullptr);
  EXPECT_FALSE(fs::exists(dir));
  ASSERT_EQ(Mark(dir, false, true), nullptr);
  EXPECT_FALSE(fs::exists(dir + "/orvane-internal-marker"));
  const std::string text = ReadFile(dir + "/core-developer-marker");
  EXPECT_EQ(text.back(), 'Z') << text;
  // A marker that is new gets 0644, while one that exists keeps the mode it had.
  EXPECT_EQ(ModeOf(dir + "/core-developer-marker"), 0644u);
  auto c = Classify(dir, std::chrono::system_clock::now());
  EXPECT_TRUE(c.IsCoreDev);
  EXPECT_FALSE(c.IsOrvaneInternal);
  // A later false flag removes nothing.
  ASSERT_EQ(Mark(dir, true, false), nullptr);
  c = Classify(dir, std::chrono::system_clock::now());
  EXPECT_TRUE(c.IsCoreDev);
  EXPECT_TRUE(c.IsOrvaneInternal);
}

TEST(Markers, CoreDeveloperFreshnessAndInternalMarkerContent) {
  const auto now = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  struct Case {
    std::string text;
    bool core_dev;
  };
  // The limit of 90 days is inclusive. From 3 October to 1 January are 29 + 30 + 31 = 90 days, so
  // midnight on that day still counts and one second earlier does not. A time in the future counts
  // as fresh, and text that is not exactly a timestamp counts as no marker.
  const std::vector<Case> cases = {
      {"2025-10-03T00:00:00Z", true},            // exactly 90 days
      {"2025-10-02T23:59:59Z", false},           // 90 days and 1 s
      {"2025-10-03T00:00:00.5Z", true},          // with fractional seconds
      {"2027-01-01T00:00:00Z", true},            // in the future
      {"2025-12-31T00:00:00Z\n", false},         // a line feed spoils it
      {"yesterday", false},
  };
  for (const auto& c : cases) {
    TempDir d;
    d.Write("core-developer-marker", c.text);
    EXPECT_EQ(Classify(d.path(), now).IsCoreDev, c.core_dev) << c.text;
    EXPECT_FALSE(Classify(d.path(), now).IsOrvaneInternal);
  }
  TempDir d;
  // The internal marker counts by being there: it is empty, has no time to read and so does not
  // grow stale.
  d.Write("orvane-internal-marker", "");
  EXPECT_TRUE(Classify(d.path(), now).IsOrvaneInternal);
}

TEST(Markers, DirectoryFollowsXDGStateHome) {
  TempDir d;
  {
    // The block ends this override before the same variable is overridden again below, so the two
    // do not overlap.
    ScopedEnv state("XDG_STATE_HOME", d.Join("st"));
    auto dir = MarkerDirectory();
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, d.Join("st") + "/orvane/lumetra");
  }
  ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  ScopedEnv home("HOME", d.path());
  // Under sudo the home would be the invoking user's.
  ScopedEnv sudo_uid("SUDO_UID", std::nullopt);
  ScopedEnv sudo_gid("SUDO_GID", std::nullopt);
  auto dir = MarkerDirectory();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, d.path() + "/.local/state/orvane/lumetra");
}

// Under sudo the markers are the invoking user's, in the home every other
// part finds for them, whatever HOME says.
TEST(Markers, DirectoryUnderSudoIsInTheInvokingUsersHome) {
  TempDir d;
  const std::string alice = d.Join("alice");
  userdirs::testhooks::Platform platform;
  platform.EffectiveUID = [] { return uid_t{0}; };
  // Knows a single user ID and answers nothing for others, so the expected path can come out only
  // if SUDO_UID was the one looked up.
  platform.HomeByID = [&](const std::string& id) -> std::optional<std::string> {
    if (id == "4242") return alice;
    return std::nullopt;
  };
  // The folder for alice is not created, so the hook has to say that it is there.
  platform.IsDirectory = [](const std::string&) { return true; };
  userdirs::testhooks::SetPlatform(&platform);
  struct Restore {
    // Puts the platform back even when an ASSERT leaves the test early. restore is declared after
    // platform and so destroyed before it, which means that the global pointer is cleared while
    // its target still lives.
    ~Restore() { userdirs::testhooks::SetPlatform(nullptr); }
  } restore;
  ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  // HOME names another folder than the expected one, so a lookup that trusted it would fail the
  // comparison at the end.
  ScopedEnv home("HOME", d.Join("root"));
  ScopedEnv uid("SUDO_UID", "4242");
  ScopedEnv gid("SUDO_GID", "4343");
  ScopedEnv user("SUDO_USER", std::nullopt);
  auto dir = MarkerDirectory();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, alice + "/.local/state/orvane/lumetra");
}

// ---- checks and envelopes ----

class PrepareTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> NewDisabled() {
    // The telemetry switch answers true here. What is off is the sending, so the tests can call
    // prepareEvent and envelope with nothing leaving the process.
    return Service::NewService(dir.path(), [] { return true; }, newNoopSender(), kKey);
  }
  TempDir dir;
};

TEST_F(PrepareTest, PropertyValuesBecomeMeasurementsOrTrimmedText) {
  auto s = NewDisabled();
  // The event brings its own client and version, which must lose against the client context.
  Event e{"run.started", nlohmann::json::parse(R"({"n":3,"f":2.5,"b":true,"z":null,"s":"  s ","l":[1,2],
      "client":"spoofed","version":"spoofed","o":{"k":"v"}})")};
  auto p = s->prepareEvent(WithClient("gui", "2.0.1"), e);
  ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
  // Numbers, whole or not, become measurements. A bool, null, list or object becomes its compact
  // JSON text among the properties, and a string is trimmed.
  EXPECT_EQ(p->Measurements, (std::map<std::string, double>{{"f", 2.5}, {"n", 3}}));
  EXPECT_EQ(p->Properties.at("b"), "true");
  EXPECT_EQ(p->Properties.at("z"), "null");
  EXPECT_EQ(p->Properties.at("s"), "s");
  EXPECT_EQ(p->Properties.at("l"), "[1,2]");
  EXPECT_EQ(p->Properties.at("o"), R"({"k":"v"})");
  EXPECT_EQ(p->Properties.at("client"), "gui");
  EXPECT_EQ(p->Properties.at("version"), "2.0.1");
  EXPECT_EQ(p->Properties.at("emissionSource"), "engine");
  EXPECT_EQ(p->Properties.at("userIdSource"), "engine");
  EXPECT_EQ(p->Properties.at("isCoreDev"), "false");
  // prepareEvent has made the ID file in this folder by now, so the call reads that ID back
  // instead of making one.
  EXPECT_EQ(p->UserID, *GetOrCreateUserID(dir.path()));

  // Without a version in the client context the caller's is simply removed.
  auto bare = s->prepareEvent(WithClient("gui"), e);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->Properties.count("version"), 0u);
}

TEST_F(PrepareTest, InvalidEvents) {
  auto s = NewDisabled();
  struct Case {
    std::string name;
    nlohmann::json props;
    bool with_client;
    std::string cause;  // "" = accepted
  };
  // These two stand on either side of the name limit: 150 characters pass and 151 are refused.
  const std::string n150(150, 'p'), n151(151, 'p');
  const std::vector<Case> cases = {
      {"   ", nlohmann::json::object(), true, "missing event name"},
      {"ok", nlohmann::json::object(), false, "missing client context"},
      {"ok", {{n151, 1}}, true, "invalid property name \"" + n151 + "\""},
      {"ok", {{n150, 1}}, true, ""},
      {"ok", {{"trailing ", 1}}, true, "invalid property name \"trailing \""},
      {"ok", {{"", "empty names pass"}}, true, ""},
  };
  for (const auto& c : cases) {
    auto ctx = c.with_client ? WithClient("gui") : Context::Background();
    auto p = s->prepareEvent(ctx, Event{c.name, c.props});
    if (c.cause.empty()) {
      EXPECT_TRUE(p.ok()) << c.name << ": " << errors::TextOf(p.error());
      continue;
    }
    ASSERT_FALSE(p.ok()) << c.cause;
    // The code is the same for all refusals, so the cause text is what tells them apart.
    EXPECT_EQ(CodeOf(p.error()), "engine.product_telemetry.EVENT_INVALID");
    EXPECT_EQ(CauseTextOf(p.error()), c.cause);
  }
}

TEST_F(PrepareTest, LongValuesAndNamesAreCutByCodePoints) {
  auto s = NewDisabled();
  std::string value;
  for (int i = 0; i < 9000; ++i) value += "\xC3\xA9";  // é, two bytes each
  const std::string name(2000, 'x');
  auto p = s->prepareEvent(WithClient("cli"), Event{name, {{"v", value}}});
  ASSERT_TRUE(p.ok());
  // The 9000 characters take 18000 bytes. Cut to 8192 code points they take 16384, while a cut by
  // bytes would leave 8192 and could split a character.
  EXPECT_EQ(p->Properties.at("v").size(), 8192u * 2);
  EXPECT_EQ(p->Name.size(), 1024u);
}

TEST_F(PrepareTest, EnvelopeLayout) {
  auto s = NewDisabled();
  for (const std::string kind : {"gui", "cli"}) {
    auto p = s->prepareEvent(WithClient(kind), Event{"e", {{"b", 1}, {"a", "x"}}});
    ASSERT_TRUE(p.ok());
    // The 120 ms must come out as .12 in the time below, with the trailing zero dropped.
    const auto when = std::chrono::system_clock::from_time_t(1767225600) + 120ms;
    auto text = s->envelope(*p, when);
    ASSERT_TRUE(text.ok()) << errors::TextOf(text.error());
    // ordered_json keeps the keys in the order of the text. The plain json type sorts them, which
    // would hide a wrong order and make the sorting checks below pass by themselves.
    auto j = nlohmann::ordered_json::parse(*text);
    std::vector<std::string> top;
    for (auto& [k, v] : j.items()) top.push_back(k);
    EXPECT_EQ(top, (std::vector<std::string>{"name", "time", "iKey", "tags", "data"}));
    EXPECT_EQ(j["name"], "Microsoft.ApplicationInsights.0a1b2c3d4e5f60718293a4b5c6d7e8f9.Event");
    EXPECT_EQ(j["time"], "2026-01-01T00:00:00.12Z");
    EXPECT_EQ(j["iKey"], kKey);
    EXPECT_EQ(j["tags"].contains("ai.device.type"), kind == "gui");
    if (kind == "gui") { EXPECT_EQ(j["tags"]["ai.device.type"], "Browser"); }
    EXPECT_EQ(j["tags"]["ai.operation.name"], "/quarv.Quarv/SendTelemetryEvent");
    EXPECT_EQ(j["tags"]["ai.user.id"], p->UserID);
    std::vector<std::string> tags;
    for (auto& [k, v] : j["tags"].items()) tags.push_back(k);
    EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
    const auto& base = j["data"]["baseData"];
    EXPECT_EQ(j["data"]["baseType"], "EventData");
    EXPECT_EQ(base["ver"], 2);
    std::vector<std::string> props;
    for (auto& [k, v] : base["properties"].items()) props.push_back(k);
    EXPECT_TRUE(std::is_sorted(props.begin(), props.end()));
    // b is a number and so the sole measurement, while the text value of a goes to the properties.
    EXPECT_EQ(base["measurements"], nlohmann::ordered_json({{"b", 1}}));
  }
  // An envelope above 64 KiB is refused.
  auto p = s->prepareEvent(WithClient("cli"), Event{"e"});
  ASSERT_TRUE(p.ok());
  // Ten values of 8000 bytes make 80000, above the limit of 65536, although each is below the 8192
  // that a single value may have. They go straight into the prepared event, past the checks in
  // prepareEvent.
  for (int i = 0; i < 10; ++i) p->Properties["k" + std::to_string(i)] = std::string(8000, 'v');
  auto big = s->envelope(*p, std::chrono::system_clock::now());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(CauseTextOf(big.error()), "event exceeds 64 KiB");
}

// ---- delivery against a local HTTPS peer ----

// An HTTPS server on 127.0.0.1 with a certificate made by openssl for that
// address, trusted through SSL_CERT_FILE. Each request is answered by the
// next scripted reply (the last one repeats); a reply may hang until the
// peer is released.
class Stub {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;
  };
  struct Request {
    std::string body;
    std::string content_type;
    // Taken when the request arrives, before any hang, on a clock that does not jump, so that the
    // gaps between retries can be measured.
    std::chrono::steady_clock::time_point at;
  };

  // The order matters: the certificate must exist before the server loads it, the port must be
  // bound before Endpoint can name it, and the constructor returns after the server is running, so
  // a test can send at once.
  Stub() {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout '" + dir_.Join("key.pem") + "' -out '" +
                            dir_.Join("cert.pem") + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    server_ = std::make_unique<httplib::SSLServer>(dir_.Join("cert.pem").c_str(), dir_.Join("key.pem").c_str());
    server_->Post("/v2/track", [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::unique_lock lock(mu_);
        requests_.push_back(
            {req.body, req.get_header_value("Content-Type"), std::chrono::steady_clock::now()});
        r = replies_.empty() ? Reply{} : replies_.front();
        // The last reply stays in the list and so repeats. With a script of 206 and 200 the first
        // request gets 206 and all later ones 200.
        if (replies_.size() > 1) replies_.erase(replies_.begin());
        cv_.notify_all();
        // Waiting gives up the mutex, so the test can still call Requests or Release meanwhile.
        // The 30 s end the hang if nobody releases it.
        if (r.hang) cv_.wait_for(lock, 30s, [&] { return released_; });
        ++answered_;
      }
      res.status = r.status;
      res.set_content(r.body, "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    // Trust goes through the environment, so it holds for the whole process while this stub lives.
    // A second stub made inside a test overrides it and puts the former value back when it is
    // destroyed.
    trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", dir_.Join("cert.pem"));
  }
  ~Stub() {
    // Handlers that hang are let go first, otherwise stopping and joining could wait up to 30 s
    // for them. The join itself is required, because destroying a joinable thread ends the
    // program.
    Release();
    server_->stop();
    thread_.join();
  }
  std::string Endpoint() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v2/track"; }
  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
  }
  void Release() {
    std::lock_guard lock(mu_);
    // The flag is not reset, so a hanging reply that comes after the release is answered at once.
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // How many requests the stub has answered (a hanging one only once
  // released).
  size_t Answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    // Counts requests that have arrived, including one whose answer is still held back. The result
    // is false when the time runs out first.
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<ScopedEnv> trust_;
  // Guards the replies, the requests, released_ and answered_, which the server's threads and the
  // test's thread both use.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
  std::vector<Request> requests_;
  bool released_ = false;
  size_t answered_ = 0;
};

class DeliveryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> New(std::function<bool()> enabled = [] { return true; }) {
    // The key goes in twice: to the sender, which sends nothing without one, and to the service,
    // which writes it into the envelopes. The stub is a member, so its certificate is trusted
    // before this runs.
    return Service::NewService(dir.path(), std::move(enabled),
                               NewEnvelopeSender({stub.Endpoint(), kKey}), kKey);
  }
  Stub stub;
  TempDir dir;
};

TEST_F(DeliveryTest, EnvelopeIsPostedAsJSONAndCloseDrains) {
  auto s = New();
  ASSERT_EQ(s->SendTelemetryEvent(WithClient("gui"), Event{"app.opened", {{"n", 1}}}), nullptr);
  // No wait for the request is needed before this, because Close returns without error once the
  // queued event is delivered. The timeout keeps a stuck delivery from hanging the test.
  ASSERT_EQ(s->Close(Context::WithTimeout(Context::Background(), 10s).first), nullptr);
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].content_type, "application/json");
  auto j = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(j["data"]["baseData"]["name"], "app.opened");
  // Submissions after Close fail.
  auto err = s->SendFeedbackEvent(WithClient("gui"), Event{"feedback.insight"});
  EXPECT_EQ(CodeOf(err), "engine.product_telemetry.EVENT_SUBMISSION_FAILED");
  EXPECT_EQ(CauseTextOf(err), "telemetry service closed");
  EXPECT_EQ(s->Close(Context::Background()), nullptr);  // a second Close returns at once
}

TEST_F(DeliveryTest, DisabledTelemetrySendsOnlyRecognisedFeedback) {
  auto s = New([] { return false; });
  // Dropped before any check: even an invalid event answers OK.
  EXPECT_EQ(s->SendTelemetryEvent(WithClient("gui"), Event{"run.started"}), nullptr);
  EXPECT_EQ(s->SendTelemetryEvent(Context::Background(), Event{"  "}), nullptr);
  EXPECT_EQ(s->SendFeedbackEvent(WithClient("gui"), Event{"feedback.insight", {{"text", "nice"}}}), nullptr);
  // With telemetry off, feedback is still checked by name, and an unknown name gets an error
  // instead of the silent OK that other events get.
  auto other = s->SendFeedbackEvent(WithClient("gui"), Event{"feedback.other"});
  EXPECT_EQ(CodeOf(other), "engine.product_telemetry.EVENT_INVALID");
  EXPECT_EQ(CauseTextOf(other), "unrecognised feedback event");
  ASSERT_EQ(s->Close(Context::WithTimeout(Context::Background(), 10s).first), nullptr);
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["data"]["baseData"]["name"], "feedback.insight");
}

TEST_F(DeliveryTest, RetryableStatusesAreRetriedOneAndTwoSecondsApart) {
  // The failed send is logged at debug level, so without this the wait below would time out.
  // Records from earlier tests are then taken out so that they cannot match.
  logging::SetLogLevel("debug");
  testsupport::LogRecorder::Process().Take();
  stub.Script({{503, ""}});
  auto s = New();
  ASSERT_EQ(s->SendFeedbackEvent(WithClient("gui"), Event{"feedback.after-run"}), nullptr);
  auto logged = testsupport::LogRecorder::Process().WaitFor("Product event send failed", 10s);
  // Set back before the first ASSERT, which could otherwise leave the test with debug logging
  // still on for the others.
  logging::SetLogLevel("info");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->level, logging::Level::Debug);
  auto reqs = stub.Requests();
  // The log line comes after the last attempt, so the count is final by now: one send and two
  // retries, each answered by the repeating 503.
  ASSERT_EQ(reqs.size(), 3u);
  const auto gap1 = reqs[1].at - reqs[0].at, gap2 = reqs[2].at - reqs[1].at;
  // The waits are 1 s and 2 s, and the bounds leave 100 ms of slack below each.
  EXPECT_GE(gap1, 900ms);
  EXPECT_GE(gap2, 1900ms);
  // The second wait doubles the first: well under three times it, however
  // slow the machine made both.
  EXPECT_LT(gap2, 3 * gap1);
  EXPECT_EQ(s->Close(Context::Background()), nullptr);
}

TEST_F(DeliveryTest, PartialAcceptanceIsRetriedOnlyForRetryableItemStatuses) {
  struct Case {
    int item_status;
    size_t attempts;
  };
  // An item status of 429 is retried and the second request gets the 200, so two arrive. With 400
  // the same 206 answer is final after one.
  for (const Case c : {Case{429, 2}, Case{400, 1}}) {
    // Each case has a peer of its own, so its script and its request count start afresh.
    Stub peer;
    const std::string body = R"({"itemsReceived":1,"itemsAccepted":0,"errors":[{"index":0,"statusCode":)" +
                             std::to_string(c.item_status) + "}]}";
    peer.Script({{206, body}, {200, ""}});
    auto s = Service::NewService(dir.path(), [] { return true; }, NewEnvelopeSender({peer.Endpoint(), kKey}), kKey);
    ASSERT_EQ(s->SendFeedbackEvent(WithClient("gui"), Event{"feedback.insight"}), nullptr);
    ASSERT_EQ(s->Close(Context::WithTimeout(Context::Background(), 10s).first), nullptr);
    EXPECT_EQ(peer.Requests().size(), c.attempts) << c.item_status;
  }
}

TEST_F(DeliveryTest, FullQueueRejectsAndCloseGivesUpAfterItsDeadline) {
  stub.Script({{200, "", true}});
  auto s = New();
  const auto ctx = WithClient("gui");
  // The first envelope keeps the sender busy at the hanging peer.
  ASSERT_EQ(s->SendFeedbackEvent(ctx, Event{"feedback.insight"}), nullptr);
  // The first event must have left the queue for the sender before the filling starts. If it still
  // took up a place, the last of the kQueueCapacity events would be refused and the loop would
  // fail.
  ASSERT_TRUE(stub.WaitForRequests(1));
  for (size_t i = 0; i < kQueueCapacity; ++i) {
    ASSERT_EQ(s->SendFeedbackEvent(ctx, Event{"feedback.insight"}), nullptr) << i;
  }
  auto full = s->SendFeedbackEvent(ctx, Event{"feedback.insight"});
  EXPECT_EQ(CodeOf(full), "engine.product_telemetry.EVENT_SUBMISSION_FAILED");
  EXPECT_EQ(CauseTextOf(full), "telemetry queue full");

  const auto start = std::chrono::steady_clock::now();
  auto [close_ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  Error err = s->Close(close_ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  EXPECT_TRUE(errors::Is(err, errors::DeadlineExceeded())) << errors::TextOf(err);
  EXPECT_GE(took, 900ms);
  // The request in flight was aborted: the close returned while the peer
  // still held its answer back.
  EXPECT_EQ(stub.Answered(), 0u);
  // The events still in the queue were given up too: the peer saw the first request and no other.
  EXPECT_EQ(stub.Requests().size(), 1u);
}

TEST(Senders, NothingIsSentUnlessAnHTTPSEndpointAndAKeyAreConfigured) {
  Stub stub;
  TempDir dir;
  const std::string http = "http://127.0.0.1:1/v2/track";
  for (const DeliverySettings& settings : std::vector<DeliverySettings>{
           {"", ""}, {stub.Endpoint(), ""}, {"", kKey}, {http, kKey}}) {
    auto send = NewEnvelopeSender(settings);
    // An incomplete setting is not an error for the caller: the sender answers success and sends
    // nothing. The plain http endpoint is treated the same way, even with a key.
    EXPECT_EQ(send(Context::Background(), "{}"), nullptr);
  }
  EXPECT_TRUE(stub.Requests().empty());
  // The configured sender really delivers, and refuses an unknown certificate.
  EXPECT_EQ(NewEnvelopeSender({stub.Endpoint(), kKey})(Context::Background(), "{}"), nullptr);
  EXPECT_EQ(stub.Requests().size(), 1u);
  // An empty trust file leaves no certificate to verify the stub's against. The TLS handshake then
  // fails before any HTTP request is sent, so the stub's count stays at 1, and the error counts as
  // retryable.
  ScopedEnv untrusted("SSL_CERT_FILE", dir.Write("empty.pem", ""));
  Error err = NewEnvelopeSender({stub.Endpoint(), kKey})(Context::Background(), "{}");
  EXPECT_TRUE(IsRetryable(err)) << errors::TextOf(err);
  EXPECT_EQ(stub.Requests().size(), 1u);
}

}  // namespace
}  // namespace lumetra::producttelemetry
