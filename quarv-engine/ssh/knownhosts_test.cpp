/*
 * Checks known_hosts handling against real files and real keys, mostly by building a callback with
 * HostKeyCallback and calling it with an address and a key. The fixture makes the keys once for
 * the suite and gives each test its own folder, so a test can rewrite its known_hosts freely.
 * Verdicts are read from the returned error: null accepts the key, and otherwise the code and
 * metadata of the message name the refusal. Many tests then compare the whole file, because which
 * bytes were added, or that none were, is part of the contract.
 */
#include "quarv-engine/ssh/knownhosts.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::ssh {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and gathers its standard output up to the end of the stream. The exit
// status is dropped and a failed popen gives an empty string, so a caller notices failure only by
// the text it expected being absent.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Host keys made once by ssh-keygen: two Ed25519 ones and an RSA one.
class KnownHostsTest : public ::testing::Test {
 protected:
  // One set of keys serves the whole suite, which works because the tests only read them. A test
  // that changed a key file would disturb those that run after it.
  static void SetUpTestSuite() {
    keys_ = new testsupport::TempDir("lumetra-hostkeys");
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"ed_a", "-t ed25519"}, {"ed_b", "-t ed25519"}, {"rsa", "-t rsa -b 2048"}}) {
      // The empty passphrase and the closed standard input keep ssh-keygen from waiting for an
      // answer. The fixed comment "test" gives each .pub line a third field, which PubLine relies
      // on cutting off.
      const std::string cmd =
          "ssh-keygen -q " + args + " -N '' -C test -f '" + (*keys_ / name) + "' </dev/null >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  // Cuts the .pub line at its second space, so "ssh-ed25519 AAAA... test" becomes "ssh-ed25519
  // AAAA...". That is the form in which a key stands in known_hosts after the host names, so tests
  // can join it straight onto a host.
  static std::string PubLine(const std::string& name) {
    std::string l = testsupport::ReadFile(*keys_ / (name + ".pub"));
    auto f = l.find(' ', l.find(' ') + 1);
    return l.substr(0, f);
  }
  // A key that does not parse is recorded as a failure and replaced by an empty one, so the caller
  // gets a value instead of dereferencing an error result.
  static PublicKey Key(const std::string& name) {
    auto k = ParseAuthorizedKey(PubLine(name));
    EXPECT_TRUE(k.ok());
    return k.ok() ? *k : PublicKey{};
  }
  // Every call in a test writes the same path, so a later call replaces the earlier content. The
  // file gets a folder of its own, which lets a test count the entries there to find leftovers.
  std::string KnownHosts(const std::string& content) { return tmp_.Write("kh/known_hosts", content); }
  // An accepted key gives a null error and so a null message. Tests that read several fields
  // assert the message first for that reason.
  static message::Message Msg(const Error& e) { return e ? message::IsMessage(e) : nullptr; }

  // Static because the suite's set-up and tear-down run without a fixture object, whereas tmp_ is
  // made afresh for each test.
  static testsupport::TempDir* keys_;
  testsupport::TempDir tmp_{"lumetra-kh"};
};
testsupport::TempDir* KnownHostsTest::keys_ = nullptr;

TEST_F(KnownHostsTest, FingerprintIsTheOneSshKeygenPrints) {
  auto k = Key("ed_a");
  EXPECT_EQ(k.Type, "ssh-ed25519");
  std::string printed = Output("ssh-keygen -lf '" + (*keys_ / "ed_a.pub") + "'");
  // The spaces on both sides make the fingerprint match as a whole field of the ssh-keygen output,
  // not as part of a longer one.
  EXPECT_NE(printed.find(" " + FingerprintSHA256(k) + " "), std::string::npos) << printed;
  EXPECT_EQ(k.Type + " " + KeyBase64(k), PubLine("ed_a"));
  EXPECT_FALSE(ParseAuthorizedKey("ssh-rsa " + KeyBase64(k)).ok());  // type differs from the blob's
}

TEST_F(KnownHostsTest, NormalForm) {
  // Port 22 is the default and leaves the bare host, while another port gives "[host]:port".
  // Entries and lookups have to agree on this form, or a stored key would not be found.
  EXPECT_EQ(NormalizeHost("h", 22), "h");
  EXPECT_EQ(NormalizeHost("127.0.0.1", 2222), "[127.0.0.1]:2222");
  EXPECT_EQ(NormalizeAddress("h:22"), "h");
  EXPECT_EQ(NormalizeAddress("h:2200"), "[h]:2200");
  // With port 22 the brackets go along with the port, even around an IPv6 literal.
  EXPECT_EQ(NormalizeAddress("[::1]:22"), "::1");
  // An address without a port comes out the same as one with port 22.
  EXPECT_EQ(NormalizeAddress("h"), "h");
}

// Each policy against each state of the file.
TEST_F(KnownHostsTest, PolicyVerdicts) {
  const std::string a = PubLine("ed_a"), b = PubLine("ed_b");
  // The key offered is always ed_a. An entry built from a therefore matches if its host does, and
  // one built from b is a mismatch.
  struct Case {
    const char* name;
    HostKeyPolicy policy;
    std::string file;
    std::string host;
    std::string want;  // "" accepts
    std::string host_name;
  };
  // The revoked rows use the pattern "*", and the strict one also lists the same key as valid for
  // h, so revocation has to win over a matching entry. The ignore policy accepts even a revoked
  // key. A mismatch under ask gives the accept-new code without needing a prompt, as no provider
  // is passed here.
  const std::vector<Case> cases = {
      {"strict unknown", HostKeyPolicy::kStrict, "other " + a + "\n", "127.0.0.1:2222",
       "engine.conductor.ssh.STRICT_KEY_UNKNOWN", "[127.0.0.1]:2222"},
      {"strict unknown port 22", HostKeyPolicy::kStrict, "other " + a + "\n", "h:22",
       "engine.conductor.ssh.STRICT_KEY_UNKNOWN", "h"},
      {"strict known", HostKeyPolicy::kStrict, "[127.0.0.1]:2222 " + a + "\n", "127.0.0.1:2222", "", ""},
      {"strict bare entry for port 22", HostKeyPolicy::kStrict, "h " + a + "\n", "h:22", "", ""},
      {"strict mismatch", HostKeyPolicy::kStrict, "[127.0.0.1]:2222 " + b + "\n", "127.0.0.1:2222",
       "engine.conductor.ssh.STRICT_KEY_MISMATCH", "[127.0.0.1]:2222"},
      {"accept-new mismatch", HostKeyPolicy::kAcceptNew, "[127.0.0.1]:2222 " + b + "\n", "127.0.0.1:2222",
       "engine.conductor.ssh.ACCEPT_NEW_KEY_MISMATCH", "[127.0.0.1]:2222"},
      {"ask mismatch", HostKeyPolicy::kAsk, "[127.0.0.1]:2222 " + b + "\n", "127.0.0.1:2222",
       "engine.conductor.ssh.ACCEPT_NEW_KEY_MISMATCH", "[127.0.0.1]:2222"},
      {"strict revoked", HostKeyPolicy::kStrict, "h " + a + "\n@revoked * " + a + "\n", "h:22",
       "engine.conductor.ssh.KEY_REVOKED", "h"},
      {"accept-new revoked", HostKeyPolicy::kAcceptNew, "@revoked * " + a + "\n", "h:22",
       "engine.conductor.ssh.KEY_REVOKED", "h"},
      {"ask revoked", HostKeyPolicy::kAsk, "@revoked * " + a + "\n", "h:22", "engine.conductor.ssh.KEY_REVOKED", "h"},
      {"ignore revoked", HostKeyPolicy::kIgnore, "@revoked * " + a + "\n", "h:22", "", ""},
      {"ignore mismatch", HostKeyPolicy::kIgnore, "h " + b + "\n", "h:22", "", ""},
      {"out of range acts as strict", static_cast<HostKeyPolicy>(7), "other " + a + "\n", "h:22",
       "engine.conductor.ssh.STRICT_KEY_UNKNOWN", "h"},
      {"wildcard", HostKeyPolicy::kStrict, "*.example.com " + a + "\n", "a.example.com:22", "", ""},
      {"negated pattern", HostKeyPolicy::kStrict, "*.example.com,!bad.example.com " + a + "\n",
       "bad.example.com:22", "engine.conductor.ssh.STRICT_KEY_UNKNOWN", "bad.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file has to exist before the callback is built, since a strict callback fails to build
    // without it.
    std::string path = KnownHosts(c.file);
    auto cb = HostKeyCallback(c.policy, path, nullptr, "hop");
    ASSERT_TRUE(cb.ok());
    Error err = (*cb)(c.host, "127.0.0.1:1", Key("ed_a"));
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so the null error of an
      // accepted key is not dereferenced.
      EXPECT_FALSE(err) << err->Text();
      continue;
    }
    auto m = Msg(err);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), c.want);
    EXPECT_EQ(m->GetMetadata().at("hostName"), c.host_name);
    EXPECT_EQ(m->GetMetadata().at("knownHostsPath"), path);
    // A refusal leaves the file byte for byte as it was.
    EXPECT_EQ(testsupport::ReadFile(path), c.file);
  }
}

TEST_F(KnownHostsTest, HashedEntryFromSshKeygenMatches) {
  std::string path = KnownHosts("[127.0.0.1]:2222 " + PubLine("ed_a") + "\n");
  ASSERT_EQ(std::system(("ssh-keygen -q -H -f '" + path + "' >/dev/null 2>&1").c_str()), 0);
  // Confirms that ssh-keygen really replaced the host name by its hash; otherwise the checks below
  // could pass on a plain entry.
  ASSERT_EQ(testsupport::ReadFile(path).rfind("|1|", 0), 0u);
  auto cb = HostKeyCallback(HostKeyPolicy::kStrict, path, nullptr, "hop");
  ASSERT_TRUE(cb.ok());
  EXPECT_FALSE((*cb)("127.0.0.1:2222", "", Key("ed_a")));
  // The port is part of the hashed name, so port 2223 finds no entry and is unknown. On port 2222
  // the other key gives a mismatch, which shows that the entry itself was found.
  EXPECT_EQ(Msg((*cb)("127.0.0.1:2223", "", Key("ed_a")))->Code(), "engine.conductor.ssh.STRICT_KEY_UNKNOWN");
  EXPECT_EQ(Msg((*cb)("127.0.0.1:2222", "", Key("ed_b")))->Code(), "engine.conductor.ssh.STRICT_KEY_MISMATCH");
}

// The bad line comes second and the matching entry fifth, so acceptance shows that reading goes on
// past the bad line. The comment and the blank line in between must not stop it either.
TEST_F(KnownHostsTest, MalformedLineIsLoggedAndSetAside) {
  const std::string content = "other " + PubLine("ed_b") + "\nthis is not an entry\n# comment\n\n[127.0.0.1]:2222 " +
                              PubLine("ed_a") + "\n";
  std::string path = KnownHosts(content);
  // Empties the recorder, so that records of earlier tests cannot satisfy the search below.
  testsupport::LogRecorder::Process().Take();
  auto cb = HostKeyCallback(HostKeyPolicy::kStrict, path, nullptr, "hop");
  ASSERT_TRUE(cb.ok());
  EXPECT_FALSE((*cb)("127.0.0.1:2222", "", Key("ed_a")));
  bool logged = false;
  for (const auto& e : testsupport::LogRecorder::Process().Take()) {
    // Matches by prefix, leaving the reason after the colon free. The level is checked too: the
    // right text at another level leaves logged false.
    if (e.message.rfind("Invalid known_hosts entry line 2: ", 0) == 0) logged = e.level == logging::Level::Warn;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(testsupport::ReadFile(path), content);
  // One entry means known_hosts alone: neither a cleaned copy nor a temporary file was left beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(KnownHostsTest, AcceptNewAppendsOnceWithoutLockFile) {
  const std::string first = "other " + PubLine("ed_b");  // no final newline
  std::string path = KnownHosts(first);
  auto cb = HostKeyCallback(HostKeyPolicy::kAcceptNew, path, nullptr, "hop");
  ASSERT_TRUE(cb.ok());
  testsupport::LogRecorder::Process().Take();
  ASSERT_FALSE((*cb)("127.0.0.1:2222", "", Key("ed_a")));
  // The missing newline is supplied before the new entry. Without it the entry would run on from
  // the ed_b key and spoil both lines.
  const std::string want = first + "\n[127.0.0.1]:2222 " + PubLine("ed_a") + "\n";
  EXPECT_EQ(testsupport::ReadFile(path), want);
  EXPECT_FALSE(fs::exists(path + ".lock"));
  // The log names the address as it was dialled, while the file holds the bracketed form.
  EXPECT_TRUE(testsupport::LogRecorder::Process().WaitFor("Added new host key for 127.0.0.1:2222 to " + path));
  // The user's file keeps the mode it had.
  struct stat st{};
  // The mode is changed between two additions, so the second one has to preserve it rather than
  // apply a mode of its own.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_FALSE((*cb)("127.0.0.1:2223", "", Key("ed_a")));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The same callback meets a key that it added itself. The file may now differ from want only by
  // the entry for port 2223, so this call must add nothing.
  ASSERT_FALSE((*cb)("127.0.0.1:2222", "", Key("ed_a")));
  EXPECT_EQ(testsupport::ReadFile(path), want + "[127.0.0.1]:2223 " + PubLine("ed_a") + "\n");
  // Under "strict" the added key is now accepted.
  auto strict = HostKeyCallback(HostKeyPolicy::kStrict, path, nullptr, "hop");
  EXPECT_FALSE((*strict)("127.0.0.1:2222", "", Key("ed_a")));
}

// A known_hosts that is a link into the user's dotfiles (absolute, relative,
// or in a linked folder) stays a link, and the file it names gets the key
// and keeps its mode.
TEST_F(KnownHostsTest, AddingAKeyKeepsALinkedKnownHostsALink) {
  struct Case {
    const char* name;
    std::string folder_link;  // kh-linked -> this, when set
    std::string file_link;    // <folder>/known_hosts -> this
  };
  const std::vector<Case> cases = {
      {"absolute", "", "@/dotfiles/known_hosts"},
      {"relative", "", "../dotfiles/known_hosts"},
      {"relative in a linked folder", "dotfiles/ssh", "../known_hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("lumetra-kh-link");
    const std::string real = dir.Write("dotfiles/known_hosts", "other " + PubLine("ed_b") + "\n");
    // Set explicitly, so the mode check below does not depend on the umask of the test run.
    ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
    fs::create_directories(dir / "dotfiles/ssh");
    fs::create_directories(dir / "home");
    std::string folder = dir / "home";
    // In the linked-folder case home/ssh points to dotfiles/ssh. The link "../known_hosts" then
    // leads to dotfiles/known_hosts, because the system resolves it from the real folder. Joining
    // the path as text would give home/known_hosts instead, which does not exist.
    if (!c.folder_link.empty()) {
      fs::create_symlink(dir / c.folder_link, dir / "home/ssh");
      folder = dir / "home/ssh";
    }
    const std::string path = folder + "/known_hosts";
    // A leading "@" stands for the temporary folder, whose path is known only at run time, and
    // makes the target absolute. Other targets are written into the link as they stand.
    fs::create_symlink(c.file_link[0] == '@' ? dir.path() + c.file_link.substr(1) : c.file_link, path);
    auto cb = HostKeyCallback(HostKeyPolicy::kAcceptNew, path, nullptr, "hop");
    ASSERT_TRUE(cb.ok());
    ASSERT_FALSE((*cb)("127.0.0.1:2222", "", Key("ed_a")));
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(testsupport::ReadFile(real),
              "other " + PubLine("ed_b") + "\n[127.0.0.1]:2222 " + PubLine("ed_a") + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The two entries are known_hosts and the ssh folder, so nothing temporary or lock-like
    // remains beside the real file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dotfiles"), fs::directory_iterator{}), 2);
  }
}

TEST_F(KnownHostsTest, AskPromptsWithOtherNamesAndRejectLeavesFile) {
  const std::string content = "alias.example,[127.0.0.1]:2222 " + PubLine("ed_a") + "\n";
  std::string path = KnownHosts(content);
  std::vector<HostKeyPromptConfig> asked;
  // Captured by reference, so setting it later changes the answer of the callback already built.
  bool accept = false;
  auto cb = HostKeyCallback(
      HostKeyPolicy::kAsk, path,
      [&](const HostKeyPromptConfig& q) -> Result<bool> {
        asked.push_back(q);
        return accept;
      },
      "target-host");
  ASSERT_TRUE(cb.ok());
  // Port 2300 has no entry, yet the file holds the same key under two other names. That makes the
  // host unknown rather than mismatched, and the prompt can report those names.
  auto m = Msg((*cb)("127.0.0.1:2300", "", Key("ed_a")));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.PROMPT_KEY_REJECTED");
  EXPECT_EQ(m->GetMetadata().at("hostName"), "[127.0.0.1]:2300");
  ASSERT_EQ(asked.size(), 1u);
  // The prompt shows the name given when the callback was built, whereas the error metadata
  // carries the normal form of the dialled address.
  EXPECT_EQ(asked[0].Host, "target-host");
  EXPECT_EQ(asked[0].HostKeyType, "ssh-ed25519");
  EXPECT_EQ(asked[0].HostKeyFingerprint, FingerprintSHA256(Key("ed_a")));
  // The names keep the order of the file.
  EXPECT_EQ(asked[0].KnownAs, (std::vector<std::string>{"alias.example", "[127.0.0.1]:2222"}));
  EXPECT_EQ(testsupport::ReadFile(path), content);

  accept = true;
  EXPECT_FALSE((*cb)("127.0.0.1:2300", "", Key("ed_a")));
  // Consent appends the entry for the new port and leaves the line with the alias alone.
  EXPECT_EQ(testsupport::ReadFile(path), content + "[127.0.0.1]:2300 " + PubLine("ed_a") + "\n");

  // No provider: as "strict" for an unknown host; a failing provider.
  auto none = HostKeyCallback(HostKeyPolicy::kAsk, path, nullptr, "h");
  EXPECT_EQ(Msg((*none)("x:22", "", Key("ed_b")))->Code(), "engine.conductor.ssh.STRICT_KEY_UNKNOWN");
  auto failing = HostKeyCallback(
      HostKeyPolicy::kAsk, path, [](const HostKeyPromptConfig&) -> Result<bool> { return errors::New("gone"); }, "h");
  auto pf = Msg((*failing)("x:22", "", Key("ed_b")));
  ASSERT_TRUE(pf);
  // A provider that returns an error is told apart from one that answers no, which gives
  // PROMPT_KEY_REJECTED. The provider's own text stays inside the message.
  EXPECT_EQ(pf->Code(), "cli.service.targetlogin.PROMPT_FAILED");
  EXPECT_NE(pf->Text().find("gone"), std::string::npos);
}

// The missing file shows up while the callback is built, before any host key is looked at.
TEST_F(KnownHostsTest, StrictFailsToBuildWithoutFile) {
  auto cb = HostKeyCallback(HostKeyPolicy::kStrict, tmp_ / "missing", nullptr, "h");
  ASSERT_FALSE(cb.ok());
  EXPECT_EQ(Msg(cb.error())->Code(), "engine.conductor.ssh.OPEN_KNOWN_HOSTS");
  EXPECT_EQ(Msg(cb.error())->GetMetadata().at("filePath"), tmp_ / "missing");
}

TEST_F(KnownHostsTest, LockHeldByAnotherProcessDelaysTheAddition) {
  std::string path = KnownHosts("");
  // The child writes one byte once it holds the lock, and the parent's read blocks until then.
  // Without this the parent could take the lock first and the short wait would succeed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so neither the test framework nor the fixture's destructors
  // run in it and the parent's temporary folder survives. Its end closes the descriptor and
  // thereby releases the lock, about a second after it was taken.
  if (pid == 0) {
    int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::sleep(1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  // A short wait gives up; the default wait outlasts the holder.
  Error quick = AppendHostKeyToKnownHosts(path, "h:22", Key("ed_a"), 100);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->Text(), "could not acquire lock on " + path);
  EXPECT_FALSE(AppendHostKeyToKnownHosts(path, "h:22", Key("ed_a")));
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A single entry shows that the call which gave up wrote nothing.
  EXPECT_EQ(testsupport::ReadFile(path), "h " + PubLine("ed_a") + "\n");
}

TEST_F(KnownHostsTest, ParallelFirstConnectionsAddEachKeyOnce) {
  std::string path = KnownHosts("");
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own element and nothing
  // reallocates. The joins below come before the first read.
  std::vector<Error> errs(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread builds its own callback, so the threads meet only at the file. A callback may
      // be built while the file is still empty and run after another thread has added the key, so
      // the check for duplicates has to hold at the time of adding.
      auto cb = HostKeyCallback(HostKeyPolicy::kAcceptNew, path, nullptr, "h");
      // Odd indexes use port 2001 with ed_a and even ones port 2002 with ed_b, which makes four
      // first connections for each host.
      errs[i] = (*cb)(i % 2 ? "127.0.0.1:2001" : "127.0.0.1:2002", "", Key(i % 2 ? "ed_a" : "ed_b"));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e->Text();
  std::string content = testsupport::ReadFile(path);
  // Two newlines mean two entries from eight calls.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
  EXPECT_NE(content.find("[127.0.0.1]:2001 " + PubLine("ed_a") + "\n"), std::string::npos);
  EXPECT_NE(content.find("[127.0.0.1]:2002 " + PubLine("ed_b") + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(path + ".lock"));
}

TEST_F(KnownHostsTest, OtherNamesForKey) {
  std::string path = KnownHosts("a,[b]:22 " + PubLine("ed_a") + "\n  c " + PubLine("ed_a") + "\nd " + PubLine("ed_b") +
                                "\nbroken\n");
  // The name asked about, "a", is left out of its own answer. "[b]:22" comes back as "b", the
  // indented line for c still counts, d has another key and the broken line is passed over.
  auto names = KnownHostsForKey(path, "a:22", Key("ed_a"));
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "c"}));
  // A file that cannot be read is an error, not an empty list of names.
  EXPECT_FALSE(KnownHostsForKey(tmp_ / "none", "a:22", Key("ed_a")).ok());
}

// Root reading the known_hosts of another user's home takes no link that
// user planted, at the file or at its folder, to a file only root may read.
TEST_F(KnownHostsTest, RootTakesNoLinkAnotherUserPlanted) {
  // The set-up gives files to another user, which takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root reading another user's home";
  constexpr uid_t kUser = 65534;
  const std::string secret_dir = tmp_ / "root-only";
  ASSERT_EQ(::mkdir(secret_dir.c_str(), 0700), 0);
  const std::string secret = tmp_.Write("root-only/known_hosts", "a " + PubLine("ed_a") + "\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // Other users need to pass through this folder to reach their homes below it. The root-only
  // folder stays closed by its own mode.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string link_at;  // the link the user plants, relative to the home
    std::string target;
  };
  for (const Case& c : {Case{"file", ".ssh/known_hosts", secret}, Case{"folder", ".ssh", secret_dir}}) {
    SCOPED_TRACE(c.name);
    const std::string home = tmp_ / (std::string("home-") + c.name);
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    // In the file case .ssh is a real folder of the user's that contains the link. In the folder
    // case .ssh is itself the link, so it must not be created first.
    if (c.link_at != ".ssh") {
      ASSERT_EQ(::mkdir((home + "/.ssh").c_str(), 0700), 0);
      ASSERT_EQ(::chown((home + "/.ssh").c_str(), kUser, kUser), 0);
    }
    const std::string link = home + "/" + c.link_at;
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
    // lchown gives away the link itself. A plain chown would follow it and hand the root-only
    // target to the user, which would defeat the test.
    ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
    const std::string path = home + "/.ssh/known_hosts";
    auto kh = CreateNewKnownHosts(path);
    EXPECT_FALSE(kh.ok()) << "read the root-only file through the user's link";
    if (kh.ok()) {
      // The root-only file lists ed_a for host a, so acceptance here would mean its content was
      // read.
      EXPECT_NE((*kh)->Check("a", Key("ed_a")).verdict, HostKeyCheck::Verdict::kAccepted);
    }
    // Asks as "b", so that the "a" of the root-only file would count as another name if the file
    // were read.
    EXPECT_FALSE(KnownHostsForKey(path, "b", Key("ed_a")).ok());
  }
}

TEST_F(KnownHostsTest, FindKnownHostsCandidates) {
  testsupport::TempDir home("lumetra-home");
  std::string keydir = tmp_.Mkdir("keys");
  // Only the folder of this path matters for the search; the key file itself is never created.
  std::string key = keydir + "/id";
  // Neither candidate: the error lists both, each in backquotes.
  auto none = FindKnownHosts(key, home.path());
  ASSERT_FALSE(none.ok());
  auto m = Msg(none.error());
  EXPECT_EQ(m->Code(), "engine.conductor.ssh.LOCATE_KNOWN_HOSTS_FILE");
  EXPECT_EQ(m->GetMetadata().at("locations"), "`" + keydir + "/known_hosts`, `" + home.path() + "/.ssh/known_hosts`");
  // Without a key file only the home candidate; the working directory never.
  std::string cwd_kh = tmp_.Write("cwd/known_hosts", "x");
  std::string old = fs::current_path().string();
  fs::current_path(fs::path(cwd_kh).parent_path());
  auto no_key = FindKnownHosts("", home.path());
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // process in the temporary folder for later tests.
  fs::current_path(old);
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(Msg(no_key.error())->GetMetadata().at("locations"), "`" + home.path() + "/.ssh/known_hosts`");

  std::string home_kh = home.Write(".ssh/known_hosts", "");
  EXPECT_EQ(*FindKnownHosts(key, home.path()), home_kh);
  std::string beside = tmp_.Write("keys/known_hosts", "");
  ::chmod(beside.c_str(), 0644);
  // With both files present, the one beside the key comes before the one in the home.
  EXPECT_EQ(*FindKnownHosts(key, home.path()), beside);
  ::chmod(beside.c_str(), 0664);  // writable by the group: not trusted
  EXPECT_EQ(*FindKnownHosts(key, home.path()), home_kh);
}

TEST_F(KnownHostsTest, AlgorithmOrder) {
  const auto& d = DefaultHostKeyAlgorithms();
  ASSERT_EQ(d.size(), 14u);
  EXPECT_EQ(d[0], "rsa-sha2-256-cert-v01@openssh.com");
  std::string path = KnownHosts("[127.0.0.1]:2222 " + PubLine("ed_a") + "\nrsahost " + PubLine("rsa") + "\n");

  // The type on record moves to the front and the rest keep their default order. Nothing is
  // dropped, so a server without that key type can still negotiate another one.
  auto ed = HostKeyAlgorithmsForKnownHost(path, "127.0.0.1", 2222);
  std::vector<std::string> want_ed{"ssh-ed25519"};
  for (const auto& n : d)
    if (n != "ssh-ed25519") want_ed.push_back(n);
  EXPECT_EQ(ed, want_ed);

  auto rsa = HostKeyAlgorithmsForKnownHost(path, "rsahost", 22);
  // A stored ssh-rsa key can sign with three algorithms, so all three names move up, the SHA-2
  // ones first.
  ASSERT_EQ(rsa.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(rsa.begin(), rsa.begin() + 3),
            (std::vector<std::string>{"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"}));

  // Without an entry for the host, or without a file, there is nothing to prefer and the default
  // order stands.
  EXPECT_EQ(HostKeyAlgorithmsForKnownHost(path, "unknown", 22), d);
  EXPECT_EQ(HostKeyAlgorithmsForKnownHost("", "127.0.0.1", 2222), d);
}

}  // namespace
}  // namespace lumetra::ssh
