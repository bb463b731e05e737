/*
 * Runs ReceiveFile against an in-process agent and checks what is on disk after success,
 * cancellation, a broken stream, a failed write or a refused path. The transfer tests build a Rig,
 * load content and faults into the agent's shared AgentState, call ReceiveFile through the Rig's
 * client and inspect a TempDir afterwards. Handler threads of the server read the same state, so
 * Put and WaitFor lock its mutex. The old destination's bytes and the absence of temporary files
 * together show that a failed transfer left nothing behind.
 */
#include "quarv-engine/agent/receivefile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/testagent.h"
#include "quarv-engine/conductor/netconn.h"
#include "quarv-engine/grpcconnection/grpcconnection.h"

namespace lumetra::agent {
namespace {

using namespace std::chrono_literals;
using testing::TestAgent;
namespace fs = std::filesystem;

// Lives for one test; the destructor removes the whole tree, also when an ASSERT leaves the test
// early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it is given the writable buffer of a
    // local string.
    std::string t = (fs::temp_directory_path() / "agent-receive-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& n) const { return path_ + "/" + n; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A fixed seed gives the same bytes on every run. Such bytes hardly shrink under compression,
// which the compressed write-limit case depends on to reach its limit.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A file that cannot be opened reads as "", so a test expecting empty content has to check
// separately that the file exists.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decompresses with the zstd command-line tool.
std::string Unzstd(const std::string& p, int* rc) {
  const std::string out = p + ".plain";
  *rc = std::system(("zstd -q -d -f -o '" + out + "' '" + p + "'").c_str());
  // If the tool wrote nothing this yields "", the same as a valid empty stream; callers therefore
  // check `rc` too.
  std::string data = ReadAll(out);
  fs::remove(out);
  return data;
}

std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (const std::string n = e.path().filename().string(); n.size() > 5 && n[0] == '.' && n.ends_with(".tmp")) {
      out.push_back(e.path());
    }
  return out;
}

// `agent` is declared first, so it is listening before the constructor body connects to its port,
// and it is destroyed last, after the client and the connection that use it.
struct Rig {
  Rig() {
    auto cc = grpcconnection::Connect("127.0.0.1", agent.port, 5000ms, nullptr, AgentDialOptions(testing::kTestToken));
    EXPECT_TRUE(cc.ok());
    conn = *cc;
    client = std::make_shared<targetagentproto::TargetAgentClient>(conn->Conn());
  }
  // Replaces any content already stored under `path`. A call that is already running keeps the
  // copy it took when it started.
  void Put(const std::string& path, std::string content) {
    std::lock_guard<std::mutex> lk(agent.state->mu);
    agent.state->files[path] = std::move(content);
  }
  TestAgent agent;
  std::shared_ptr<grpcconnection::ClientConnection> conn;
  std::shared_ptr<targetagentproto::TargetAgentClient> client;
};

TEST(ReceiveFileTest, CompressedAndPlainCopiesWithProgress) {
  Rig rig;
  const std::string content = RandomBytes(8 * 1024 * 1024 + 123, 7);
  rig.Put("/remote/a.bin", content);
  TempDir tmp;
  for (bool compressed : {false, true}) {
    const std::string dest = tmp / (compressed ? "new/dir/a.zst" : "new/dir/a.bin");
    int64_t total = 0;
    int calls = 0;
    // The callback runs on this thread during the call, so the plain counters it captures need no
    // lock.
    Error err = ReceiveFile(Context::Background(), "/remote/a.bin", dest, compressed, *rig.client, [&](int64_t n) {
      total += n;
      ++calls;
    });
    ASSERT_EQ(err, nullptr) << err->Text();
    EXPECT_EQ(total, static_cast<int64_t>(content.size()));
    // Rounds up to whole 64 KiB chunks: 8 MiB + 123 bytes is 128 full chunks and one of 123 bytes,
    // so 129 calls.
    EXPECT_EQ(calls, static_cast<int>((content.size() + 65535) / 65536));
    if (compressed) {
      int rc = -1;
      EXPECT_EQ(Unzstd(dest, &rc), content);
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(ReadAll(dest), content);
    }
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Checks the outer of the two directories made on the first pass; the second pass finds both
    // already there.
    ASSERT_EQ(::stat((tmp / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(TempFiles(tmp / "new/dir").empty());
  }
}

// Unless told otherwise a transfer is compressed as its connection's calls
// are: not at all straight to the loopback interface, gzip through a dialer
// (how SSH and ADB targets are reached).
TEST(ReceiveFileTest, CallCompressionIsTheLinksUnlessTheCallerNamesOne) {
  // Reaches the same loopback agent, but through a dialer, which is what makes the link count as a
  // tunnel.
  struct LoopbackDialer final : conductor::TCPDialer {
    Result<std::shared_ptr<conductor::StreamConn>> Dial(const std::string&, const std::string& address) override {
      return conductor::DialTCP(Context::Background(), address, 5000ms);
    }
  };
  Rig rig;
  auto tunnel = grpcconnection::NewConnector(std::make_shared<LoopbackDialer>(), AgentDialOptions(testing::kTestToken))
                    ->Connect("127.0.0.1", rig.agent.port, 5000ms);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error()->Text();
  targetagentproto::TargetAgentClient tunnelled((*tunnel)->Conn());
  const std::string content = RandomBytes(200 * 1024, 3);
  rig.Put("/remote/f", content);
  TempDir tmp;
  struct Case {
    const targetagentproto::TargetAgentClient* client;
    std::string asked;
    std::string expected;
  };
  // Each link is tried with its default and with the opposite algorithm named, so the caller's
  // choice is seen to win in both directions.
  const std::vector<Case> cases = {
      {rig.client.get(), "", "identity"}, {rig.client.get(), "gzip", "gzip"},
      {&tunnelled, "", "gzip"},           {&tunnelled, "identity", "identity"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string dest = tmp / ("out" + std::to_string(i));
    // The transfers run one after another, so entry i of `retrieve_encodings` belongs to case i.
    ASSERT_EQ(ReceiveFile(Context::Background(), "/remote/f", dest, false, *cases[i].client, nullptr, cases[i].asked),
              nullptr);
    EXPECT_EQ(ReadAll(dest), content) << i;
  }
  std::lock_guard<std::mutex> lk(rig.agent.state->mu);
  ASSERT_EQ(rig.agent.state->retrieve_encodings.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rig.agent.state->retrieve_encodings[i], cases[i].expected)
        << "transfer " << i << ", asked for \"" << cases[i].asked << "\"";
  }
}

// The agent sends no chunk at all for an empty file, so the destination has to be created without
// any write to trigger it.
TEST(ReceiveFileTest, EmptyRemoteFile) {
  Rig rig;
  rig.Put("/empty", "");
  TempDir tmp;
  ASSERT_EQ(ReceiveFile(Context::Background(), "/empty", tmp / "e", false, *rig.client), nullptr);
  EXPECT_TRUE(fs::exists(tmp / "e"));
  EXPECT_EQ(fs::file_size(tmp / "e"), 0u);
  ASSERT_EQ(ReceiveFile(Context::Background(), "/empty", tmp / "e.zst", true, *rig.client), nullptr);
  // Even without content a Zstandard stream has its frame header, so the compressed file is not
  // empty.
  EXPECT_GT(fs::file_size(tmp / "e.zst"), 0u);
  int rc = -1;
  EXPECT_EQ(Unzstd(tmp / "e.zst", &rc), "");
  EXPECT_EQ(rc, 0);
}

// Root retrieving into a folder of another user (under sudo, a run in the
// invoking user's store): the file and the folders it makes there are that
// user's, and a link that user planted on the way, to a folder only root
// may write, is refused, not followed.
TEST(ReceiveFileTest, RootRetrievingIntoAnotherUsersFolderGivesThemTheFileAndFollowsNoLinkOfTheirs) {
  // Giving files to another user with chown needs root, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root writing into another user's folder";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  Rig rig;
  rig.Put("/data", "retrieved");
  TempDir tmp;
  const std::string run = tmp / "run";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::chown(run.c_str(), kUser, kGroup), 0);
  // Neither "tool" nor "tool/0" exists yet, so two levels of directories are created and checked
  // for ownership along with the file.
  ASSERT_EQ(ReceiveFile(Context::Background(), "/data", run + "/tool/0/out.bin", false, *rig.client), nullptr);
  EXPECT_EQ(ReadAll(run + "/tool/0/out.bin"), "retrieved");
  for (const std::string& p : {run + "/tool", run + "/tool/0", run + "/tool/0/out.bin"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUser) << p;
    EXPECT_EQ(st.st_gid, kGroup) << p;
  }

  const std::string victim = tmp / "rootonly";
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  struct Case {
    const char* link;  // planted in the run, owned by the user
    std::string target;
    const char* dest;  // what is retrieved, beneath the run
  };
  // The link stands in turn for the direct parent, for a directory above two missing ones, and for
  // the destination itself, where it points to a file that does not exist. The last case is a
  // relative target: "../rootonly" seen from the run is the same victim directory.
  const std::vector<Case> cases = {
      {"linked", victim, "linked/out.bin"},
      {"deeper", victim, "deeper/a/b/out.bin"},
      {"file.bin", victim + "/file.bin", "file.bin"},
      {"relative", "../rootonly", "relative/out.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string link = run + "/" + c.link;
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
    // lchown changes the link itself; chown would follow it and hand the victim directory to the
    // user.
    ASSERT_EQ(::lchown(link.c_str(), kUser, kGroup), 0);
    Error err = ReceiveFile(Context::Background(), "/data", run + "/" + c.dest, false, *rig.client);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Text().find("is a symbolic link that user 65534 controls"), std::string::npos) << err->Text();
    // Nothing was created behind the link, and the link itself was neither replaced nor removed.
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

TEST(ReceiveFileTest, CancelHalfWayLeavesTheOldFileAndNoTemporary) {
  Rig rig;
  rig.Put("/big", RandomBytes(4 * 1024 * 1024, 3));
  // 4 MiB is 64 chunks of 64 KiB, so the agent stops after 512 KiB with most of the file unsent.
  // It is set without the lock because no call is running yet.
  rig.agent.state->block_after_chunks = 8;
  TempDir tmp;
  const std::string dest = tmp / "keep";
  std::ofstream(dest) << "old content";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels only once the agent reports its eighth chunk, so the transfer is known to be under
  // way. WaitFor gives up after 30 seconds and the cancel still follows, so the test cannot hang
  // here.
  std::thread canceller([&, cancel = cancel] {
    rig.agent.state->WaitFor([&] { return rig.agent.state->chunks_sent == 8; });
    cancel();
  });
  Error err = ReceiveFile(ctx, "/big", dest, true, *rig.client);
  canceller.join();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err, errors::Canceled());
  EXPECT_EQ(ReadAll(dest), "old content");
  EXPECT_TRUE(TempFiles(tmp.path()).empty());
}

TEST(ReceiveFileTest, StreamFailingAfterSomeChunks) {
  Rig rig;
  rig.Put("/flaky", RandomBytes(1024 * 1024, 5));
  // The file is 16 chunks long, so the error arrives after 192 KiB have been sent.
  rig.agent.state->fail_after_chunks = 3;
  TempDir tmp;
  const std::string dest = tmp / "flaky";
  std::ofstream(dest) << "before";
  Error err = ReceiveFile(Context::Background(), "/flaky", dest, false, *rig.client);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text().rfind("recv chunk: ", 0), 0u) << err->Text();
  EXPECT_NE(err->Text().find("disk on fire"), std::string::npos);
  EXPECT_EQ(ReadAll(dest), "before");
  EXPECT_TRUE(TempFiles(tmp.path()).empty());

  // The fault setting is still in place, so the in-memory variant meets the same failure and must
  // give the same error prefix.
  auto mem = RetrieveFileToMemory(Context::Background(), *rig.client, "/flaky", false, 0, nullptr);
  ASSERT_FALSE(mem.ok());
  EXPECT_EQ(mem.error()->Text().rfind("recv chunk: ", 0), 0u);
}

// A file-size limit makes the destination's writes fail at a chosen
// place: in the first buffer, in the middle, and in the last full buffer
// before the stream ends; plain and through the encoder. Each failure is a
// failed write, the old file stays and no temporary file is left.
TEST(ReceiveFileTest, AFailedWriteEndsTheTransferWhereverItHappens) {
  Rig rig;
  const std::string content = RandomBytes(8 * 1024 * 1024 + 123, 11);
  rig.Put("/big", content);
  TempDir tmp;
  const std::string dest = tmp / "dest";
  std::ofstream(dest) << "old";
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes the limit; ignored, the write fails
  // with EFBIG instead, which is the error this test wants.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct Case {
    rlim_t limit;
    bool compressed;
  };
  // The content is 8 MiB + 123 bytes, so the third limit is passed only in the last 1123 bytes.
  for (const Case& c : {Case{200 * 1024, false}, Case{3 * 1024 * 1024, false}, Case{8 * 1024 * 1024 - 1000, false},
                        Case{3 * 1024 * 1024, true}}) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << (c.compressed ? " compressed" : ""));
    struct rlimit lim = saved;
    // Only the soft limit is lowered. The hard limit stays as saved, so the process may raise the
    // soft one again.
    lim.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    int64_t reported = 0;
    Error err = ReceiveFile(Context::Background(), "/big", dest, c.compressed, *rig.client,
                            [&](int64_t n) { reported += n; });
    // The limit holds for the whole process, so it is lifted before any check that could leave the
    // test or write a file.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text().rfind("write chunk: ", 0), 0u) << err->Text();
    EXPECT_NE(err->Text().find("file too large"), std::string::npos) << err->Text();
    // Reading runs ahead of writing, so the amount reported before the failure varies; only the
    // content size bounds it.
    EXPECT_LT(reported, static_cast<int64_t>(content.size()) + 1);
    EXPECT_EQ(ReadAll(dest), "old");
    EXPECT_TRUE(TempFiles(tmp.path()).empty());
  }
  ::signal(SIGXFSZ, old_handler);
  // The same transfer without the limit is whole.
  ASSERT_EQ(ReceiveFile(Context::Background(), "/big", dest, false, *rig.client), nullptr);
  EXPECT_EQ(ReadAll(dest), content);
}

TEST(ReceiveFileTest, ErrorsBeforeTheTransfer) {
  Rig rig;
  TempDir tmp;
  // A context that has already ended creates nothing.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call starts, so not even the missing "sub" directory may appear.
  cancel();
  EXPECT_EQ(ReceiveFile(ctx, "/x", tmp / "sub/x", false, *rig.client), errors::Canceled());
  EXPECT_FALSE(fs::exists(tmp / "sub"));
  // A file where the directory should be.
  std::ofstream(tmp / "file") << "x";
  Error mk = ReceiveFile(Context::Background(), "/x", tmp / "file/x", false, *rig.client);
  ASSERT_NE(mk, nullptr);
  // The slash binds tighter than the plus signs, so `tmp / "file"` is joined into a path before
  // the message is put together.
  EXPECT_EQ(mk->Text().rfind("mkdir \"" + tmp / "file" + "\": ", 0), 0u) << mk->Text();
  // A missing remote file: the agent's error comes back when reading.
  Error missing = ReceiveFile(Context::Background(), "/nope", tmp / "n", false, *rig.client);
  // The agent looks the path up only when the call reaches it, so this failure must leave no
  // destination and no temporary file.
  ASSERT_NE(missing, nullptr);
  EXPECT_NE(missing->Text().find("no such file /nope"), std::string::npos) << missing->Text();
  EXPECT_FALSE(fs::exists(tmp / "n"));
  EXPECT_TRUE(TempFiles(tmp.path()).empty());
}

TEST(ReceiveFileTest, ProgressRequestReportsEveryWrite) {
  int64_t seen = 0;
  // `Callback` is the struct's only member, so the braces set it directly.
  ReportProgressRequest r{[&](int64_t n) { seen += n; }};
  auto w = r.Write("abcd", 4);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 4u);
  EXPECT_EQ(seen, 4);
  auto d = NewTransferDestination("/tmp/x", true);
  EXPECT_EQ(d.LocalPath(), "/tmp/x");
  EXPECT_TRUE(d.Compressed());
}

}  // namespace
}  // namespace lumetra::agent
