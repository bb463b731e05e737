#include "tessan-agent/filetransfer/filetransfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/rpc/rpc.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/scopecleaner.h"
#include "quarv-engine/testsupport/spawn.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::filetransfer {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// A server stream fed from a list of client items; after the last item it
// answers `end` (the client's end of stream unless a test says otherwise).
class FakeStream final : public rpc::ServerStream {
 public:
  explicit FakeStream(std::vector<::StoreRequest> items = {}, Context ctx = Context::Background())
      : items_(items.begin(), items.end()), ctx_(std::move(ctx)) {}
  const Context& context() const override { return ctx_; }
  Error SendMsg(const rpc::ProtoMessage& msg) override {
    sent.emplace_back(msg.SerializeAsString());
    if (after_send) after_send(sent.size());
    return nullptr;
  }
  Error RecvMsg(rpc::ProtoMessage* msg) override {
    ++received;
    if (before_recv) before_recv(received);
    if (items_.empty()) return end;
    msg->CopyFrom(items_.front());
    items_.pop_front();
    return nullptr;
  }
  Error SetHeader(const rpc::Metadata&) override { return nullptr; }
  Error SendHeader(const rpc::Metadata&) override { return nullptr; }
  void SetTrailer(const rpc::Metadata&) override {}

  std::vector<std::string> sent;
  Error end = rpc::EndOfStream();
  int received = 0;
  std::function<void(int)> before_recv;
  std::function<void(std::size_t)> after_send;

 private:
  std::deque<::StoreRequest> items_;
  Context ctx_;
};

::StoreRequest Open(const std::string& path, bool append = false) {
  ::StoreRequest r;
  r.mutable_open()->set_path(path);
  r.mutable_open()->set_append(append);
  return r;
}

::StoreRequest Content(const std::string& bytes) {
  ::StoreRequest r;
  r.set_content(bytes);
  return r;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Retrieve(const std::string& path, Error* err, Context ctx = Context::Background(),
                                  std::function<void(std::size_t)> after_send = nullptr, uint32_t chunk_size = 0) {
  CommonFileTransferManager m;
  FakeStream s({}, std::move(ctx));
  s.after_send = std::move(after_send);
  targetagentproto::TargetAgent_RetrieveFileServer w(s);
  ::FileRequest req;
  req.set_path(path);
  req.set_chunk_size(chunk_size);
  *err = m.RetrieveFile(req, w);
  std::vector<std::string> chunks;
  for (const auto& raw : s.sent) {
    ::FileContent c;
    EXPECT_TRUE(c.ParseFromString(raw));
    chunks.push_back(c.content());
  }
  return chunks;
}

Error Store(FakeStream& s) {
  CommonFileTransferManager m;
  targetagentproto::TargetAgent_StoreFileServer r(s);
  return m.StoreFile(r);
}

TEST(RetrieveFile, SplitsIntoChunksInFileOrder) {
  TempDir dir;
  std::string data(65537, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  std::string path = dir.Write("big", data);
  Error err;
  auto chunks = Retrieve(dir.path() + "//./big", &err);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 65536u);
  EXPECT_EQ(chunks[1].size(), 1u);
  EXPECT_EQ(chunks[0] + chunks[1], data);

  auto empty = Retrieve(dir.Write("empty", ""), &err);
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(empty.empty());
}

// A file that grows while it is sent is sent as far as it reached when the
// call began, however fast it grows; one that shrinks ends where it ends.
TEST(RetrieveFile, StopsAtTheSizeTheCallBeganWith) {
  TempDir dir;
  const std::string start(10000, 'a');
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;  // after each chunk sent
    std::size_t expected;
  } cases[] = {
      {"grows by more than a chunk each time",
       [](const std::string& path) { std::ofstream(path, std::ios::app) << std::string(8192, 'b'); }, start.size()},
      {"shrinks", [](const std::string& path) { (void)::truncate(path.c_str(), 5000); }, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(std::string("file-") + c.name[0], start);
    Error err;
    std::size_t sends = 0;
    // Bounded: a call that follows the growth is ended after many chunks.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto chunks = Retrieve(path, &err, ctx,
                           [&](std::size_t n) {
                             sends = n;
                             if (n < 1000) c.change(path);
                             if (n >= 1000) cancel();
                           },
                           4096);
    cancel();
    ASSERT_EQ(err, nullptr) << errors::TextOf(err) << " after " << sends << " chunks";
    std::string got;
    for (const auto& chunk : chunks) got += chunk;
    EXPECT_EQ(got.size(), c.expected);
    EXPECT_EQ(got, start.substr(0, c.expected));
  }
}

TEST(RetrieveFile, ChunkSizeTheRequestAsksFor) {
  TempDir dir;
  std::string data(kMaxChunkSize + 1, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 251);
  const std::string path = dir.Write("file", data);
  struct Case {
    uint32_t asked;
    std::vector<std::size_t> sizes;
  };
  const std::size_t n = data.size();
  const std::vector<Case> cases = {
      {0, {}},  // the default: 64 KiB chunks
      {1000, {}},
      {kMaxChunkSize, {kMaxChunkSize, 1}},
      {kMaxChunkSize + 1, {kMaxChunkSize, 1}},  // capped
      {0xffffffffu, {kMaxChunkSize, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> want = c.sizes;
    if (want.empty()) {
      const std::size_t step = c.asked == 0 ? kChunkSize : c.asked;
      for (std::size_t done = 0; done < n; done += step) want.push_back(std::min(step, n - done));
    }
    Error err;
    auto chunks = Retrieve(path, &err, Context::Background(), nullptr, c.asked);
    ASSERT_EQ(err, nullptr) << c.asked << ": " << errors::TextOf(err);
    std::vector<std::size_t> got;
    std::string joined;
    for (const auto& chunk : chunks) {
      got.push_back(chunk.size());
      joined += chunk;
    }
    EXPECT_EQ(got, want) << c.asked;
    EXPECT_TRUE(joined == data) << c.asked;
  }
}

TEST(RetrieveFile, Failures) {
  TempDir dir;
  Error err;
  EXPECT_TRUE(Retrieve(dir / "missing", &err).empty());
  EXPECT_EQ(errors::TextOf(err), "failed to open file: open " + dir / "missing" + ": no such file or directory");

  EXPECT_TRUE(Retrieve(dir.path(), &err).empty());
  EXPECT_EQ(errors::TextOf(err), "file read error: read " + dir.path() + ": is a directory");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Retrieve(dir.Write("f", "abc"), &err, ctx).empty());
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << errors::TextOf(err);
}

// Special files whose open can block are refused at once: a FIFO without a
// writer would otherwise hold the call's thread in open() for good.
TEST(RetrieveFile, RefusesFifoWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto call = std::async(std::launch::async, [&] {
    Error err;
    auto chunks = Retrieve(dir.path() + "/./fifo", &err);
    return std::make_pair(chunks.size(), errors::TextOf(err));
  });
  if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Release the stuck open so the test ends.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "RetrieveFile of a FIFO blocked";
    if (w >= 0) ::close(w);
  }
  auto [chunks, text] = call.get();
  EXPECT_EQ(chunks, 0u);
  EXPECT_EQ(text, "not a regular file: " + fifo);
}

// A character device is read like a file: /dev/zero streams until the
// client cancels.
TEST(RetrieveFile, CharacterDeviceStreamsUntilCancelled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error err;
  auto chunks = Retrieve("/dev/zero", &err, ctx, [cancel = cancel](std::size_t n) {
    if (n == 3) cancel();
  });
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << errors::TextOf(err);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], std::string(kChunkSize, '\0'));
}

// A pty whose master stays open (so the slave does not hang up) and that
// no one types into: a read of its slave waits for input for good.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const char* name = ::ptsname(master);
    if (name) slave = name;
  }
  ~Pty() { CloseMaster(); }
  void CloseMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  void Type(const std::string& text) const { ASSERT_EQ(::write(master, text.data(), text.size()), ssize_t(text.size())); }
};

// Runs a retrieval of the pty's slave on a task of its own; a retrieval
// still stuck after a generous wait is freed by hanging up the pty (its
// read then fails) and counts as a failure.
std::pair<std::vector<std::string>, Error> RetrieveFromPty(Pty& pty, Context ctx,
                                                           std::function<void(std::size_t)> after_send = nullptr) {
  auto call = std::async(std::launch::async, [&] {
    Error err;
    auto chunks = Retrieve(pty.slave, &err, ctx, after_send);
    return std::make_pair(chunks, err);
  });
  if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "RetrieveFile of a pty did not end with its call";
    pty.CloseMaster();
  }
  return call.get();
}

// A terminal with nothing to read holds the call only as long as the call
// lasts: its cancellation or its deadline ends the wait for input.
TEST(RetrieveFile, PtyWithoutInputEndsWithTheCall) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty()) << "no pty: " << std::strerror(errno);
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    auto [chunks, err] = RetrieveFromPty(pty, ctx);
    canceller.join();
    EXPECT_TRUE(chunks.empty());
    EXPECT_TRUE(errors::Is(err, errors::Canceled())) << errors::TextOf(err);
  }
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto [chunks, err] = RetrieveFromPty(pty, ctx);
    cancel();
    EXPECT_TRUE(chunks.empty());
    EXPECT_TRUE(errors::Is(err, errors::DeadlineExceeded())) << errors::TextOf(err);
  }
}

// Input that arrives while the call waits is sent as it comes.
TEST(RetrieveFile, PtyInputIsSentAsItArrives) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty()) << "no pty: " << std::strerror(errno);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The first line comes once the call is (most likely) waiting.
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.Type("first\n");
  });
  auto [chunks, err] = RetrieveFromPty(pty, ctx, [&, cancel = cancel](std::size_t n) {
    if (n == 1) pty.Type("second\n");
    if (n == 2) cancel();
  });
  typist.join();
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << errors::TextOf(err);
  EXPECT_EQ(chunks, (std::vector<std::string>{"first\n", "second\n"}));
}

TEST(StoreFile, WritesNewFileWithDefaultMode) {
  TempDir dir;
  std::string dest = dir / "new";
  FakeStream s({Open(dest), Content("hello "), Content(""), Content("world")});
  ASSERT_EQ(Store(s), nullptr);
  EXPECT_EQ(ReadFile(dest), "hello world");
  ASSERT_EQ(s.sent.size(), 1u);  // the empty reply
  mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(ModeOf(dest), 0644 & ~mask);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"new"});
}

// Run by StoreFile.TheFolderIsSyncedAfterTheRename under strace: one store
// of the file the environment names.
TEST(StoreFile, ChildStoresTheFileItIsGiven) {
  const char* dest = std::getenv("LUMETRA_FILETRANSFER_SYNC_DEST");
  if (dest == nullptr) GTEST_SKIP() << "runs only when TheFolderIsSyncedAfterTheRename starts it";
  FakeStream s({Open(dest), Content("lasting content")});
  ASSERT_EQ(Store(s), nullptr);
}

// A rename lasts past a crash only once its folder is synced: the store
// syncs the file, renames it into place and then syncs the folder, as the
// system calls of a traced store show.
TEST(StoreFile, TheFolderIsSyncedAfterTheRename) {
  const std::string strace = "/usr/bin/strace";
  if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
  TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  const std::string dest = folder + "/stored";
  const std::string trace = dir / "trace";
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  testsupport::SpawnSpec spec;
  spec.argv = {strace, "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", trace, self,
               "--gtest_filter=StoreFile.ChildStoresTheFileItIsGiven"};
  // The leak checker cannot run in a traced process: it is turned off in
  // the sanitizer options the child is given, the others kept.
  std::vector<std::string> env;
  std::string asan_options = "ASAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind(asan_options, 0) == 0) {
      asan_options = entry + ":";
    } else {
      env.push_back(entry);
    }
  }
  env.push_back(asan_options + "detect_leaks=0");
  env.push_back("LUMETRA_FILETRANSFER_SYNC_DEST=" + dest);
  spec.env = env;
  const std::string output = dir / "output";
  spec.Open(1, output, O_WRONLY | O_CREAT | O_TRUNC).Dup(1, 2);
  const pid_t pid = testsupport::Spawn(spec);
  ASSERT_GT(pid, 0) << std::strerror(errno);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) ASSERT_EQ(errno, EINTR);
  const std::string lines = ReadFile(trace);
  const std::string said = ReadFile(output);
  // Where the kernel refuses strace the trace (a seccomp or Yama policy, a
  // container without ptrace), strace says so on its own output and nothing
  // is traced.
  if (lines.empty() && said.find("ptrace") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << said;
  ASSERT_EQ(testsupport::ExitCodeOf(status), 0) << lines << said;
  ASSERT_EQ(ReadFile(dest), "lasting content");

  // The rename onto the destination, then an fsync of a descriptor of the
  // folder itself ("fsync(5</folder>) = 0").
  const std::size_t renamed = lines.find("\"stored\") = 0");
  ASSERT_NE(renamed, std::string::npos) << lines;
  const std::size_t synced = lines.find("sync(", renamed);
  const std::string folder_sync = "<" + folder + ">) = 0";
  bool folder_synced = false;
  for (std::size_t at = synced; at != std::string::npos; at = lines.find("sync(", at + 1)) {
    const std::size_t end = lines.find('\n', at);
    if (lines.substr(at, end - at).find(folder_sync) != std::string::npos) folder_synced = true;
  }
  EXPECT_TRUE(folder_synced) << "no fsync of " << folder << " after the rename:\n" << lines;
}

TEST(StoreFile, StreamEndingAfterOpen) {
  TempDir dir;
  std::string truncated = dir.Write("t", "0123456789");
  std::string appended = dir.Write("a", "0123456789");
  FakeStream s1({Open(truncated)});
  ASSERT_EQ(Store(s1), nullptr);
  EXPECT_EQ(ReadFile(truncated), "");
  FakeStream s2({Open(appended, true)});
  ASSERT_EQ(Store(s2), nullptr);
  EXPECT_EQ(ReadFile(appended), "0123456789");
}

TEST(StoreFile, AppendKeepsExistingContentAndMode) {
  TempDir dir;
  std::string dest = dir.Write("f", "0123456789");
  ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
  FakeStream s({Open(dest, true), Content("abcde")});
  ASSERT_EQ(Store(s), nullptr);
  EXPECT_EQ(ReadFile(dest), "0123456789abcde");
  EXPECT_EQ(ModeOf(dest), 0640u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"f"});
}

struct stat LstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A link planted where the engine stores a file must not redirect the write:
// the link is replaced by the new regular file and its target stays as it
// was, content, mode and owner (this matters most when the agent is root).
TEST(StoreFile, ReplacesSymbolicLinkAtTheDestinationInsteadOfWritingThroughIt) {
  TempDir dir;
  TempDir victims;
  const std::string target = victims.Write("target", "precious");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  }
  const struct stat before = LstatOf(target);
  const std::string dangling = victims / "not-yet-there";
  mode_t mask = ::umask(022);
  ::umask(mask);

  for (const std::string& pointee : {target, dangling}) {
    SCOPED_TRACE(pointee);
    const std::string link = dir / "link";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(pointee.c_str(), link.c_str()), 0);
    FakeStream s({Open(link), Content("new")});
    ASSERT_EQ(Store(s), nullptr);
    const struct stat st = LstatOf(link);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(ReadFile(link), "new");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"link"});
  }
  EXPECT_EQ(ReadFile(target), "precious");
  const struct stat after = LstatOf(target);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(std::filesystem::exists(dangling));
}

TEST(StoreFile, AppendToASymbolicLinkIsRefused) {
  TempDir dir;
  const std::string target = dir.Write("target", "precious");
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  FakeStream s({Open(link, true), Content("more")});
  EXPECT_EQ(errors::TextOf(Store(s)),
            "failed to open file: open " + link + ": is a symbolic link; appending through it is refused");
  EXPECT_TRUE(s.sent.empty());
  EXPECT_TRUE(S_ISLNK(LstatOf(link).st_mode));
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"link", "target"}));
}

// A regular file with another name may be someone else's file linked where
// the engine stores: storing over it replaces the name with a new file of
// the default mode and the agent's user, appending through it is refused,
// and the other file keeps its content, mode and owner (setuid and all).
TEST(StoreFile, AHardLinkAtTheDestinationPassesNothingOn) {
  TempDir dir;
  TempDir victims;
  mode_t mask = ::umask(022);
  ::umask(mask);
  for (bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "replace");
    const std::string target = victims.Write(append ? "a" : "r", "precious");
    ASSERT_EQ(::chmod(target.c_str(), 04755), 0);
    if (::geteuid() == 0) { ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0); }
    ASSERT_EQ(::chmod(target.c_str(), 04755), 0);
    const struct stat before = LstatOf(target);
    const std::string link = dir / "link";
    ::unlink(link.c_str());
    ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
    FakeStream s({Open(link, append), Content("new")});
    Error err = Store(s);
    if (append) {
      EXPECT_EQ(errors::TextOf(err),
                "failed to open file: open " + link + ": has other hard links; appending through it is refused");
      EXPECT_EQ(LstatOf(link).st_ino, before.st_ino);
    } else {
      ASSERT_EQ(err, nullptr) << errors::TextOf(err);
      const struct stat st = LstatOf(link);
      EXPECT_NE(st.st_ino, before.st_ino);
      EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(ReadFile(link), "new");
    }
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"link"});
    EXPECT_EQ(ReadFile(target), "precious");
    const struct stat after = LstatOf(target);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

// The directories above the last element resolve as usual: a store into a
// linked directory lands in the directory it names.
TEST(StoreFile, LinkedParentDirectoryIsFollowed) {
  TempDir dir;
  const std::string real = dir.Mkdir("real");
  ASSERT_EQ(::symlink(real.c_str(), (dir / "alias").c_str()), 0);
  FakeStream s({Open(dir / "alias/f"), Content("x")});
  ASSERT_EQ(Store(s), nullptr);
  EXPECT_EQ(ReadFile(real + "/f"), "x");
}

TEST(StoreFile, ProtocolErrorsLeaveDestinationAsItWas) {
  TempDir dir;
  std::string dest = dir.Write("f", "original");
  struct Case {
    const char* name;
    std::vector<::StoreRequest> items;
    Error end;
    std::string want;
  };
  Error transport = errors::New("stream broken");
  std::vector<Case> cases = {
      {"second open", {Open(dest), Content("partial"), Open(dest)}, rpc::EndOfStream(),
       "unexpected StoreRequest item, expected Content"},
      {"transport failure", {Open(dest), Content("partial")}, transport, "stream broken"},
      {"cancelled", {Open(dest, true), Content("partial")}, errors::Canceled(), "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s(c.items);
    s.end = c.end;
    Error err = Store(s);
    EXPECT_EQ(errors::TextOf(err), c.want);
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(ReadFile(dest), "original");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST(StoreFile, OpeningErrors) {
  TempDir dir;
  {
    FakeStream s({Content("x"), Open(dir / "f")});
    EXPECT_EQ(errors::TextOf(Store(s)), "first message must be OpenFileRequest");
    EXPECT_EQ(s.received, 1);
  }
  {
    FakeStream s;
    EXPECT_EQ(errors::TextOf(Store(s)), "failed to receive OpenFileRequest: EOF");
  }
  {
    FakeStream s({Open(dir / "no/such/file"), Content("x")});
    EXPECT_EQ(errors::TextOf(Store(s)),
              "failed to open file: open " + dir / "no/such/file" + ": no such file or directory");
  }
  {
    FakeStream s({Open(dir.path()), Content("x")});
    EXPECT_EQ(errors::TextOf(Store(s)), "failed to open file: open " + dir.path() + ": is a directory");
  }
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(StoreFile, RefusesPathAnotherCallIsWriting) {
  TempDir dir;
  std::string dest = dir / "f";
  FakeStream outer({Open(dest), Content("outer")});
  Error inner_err;
  outer.before_recv = [&](int n) {
    if (n != 2) return;
    FakeStream inner({Open(dir.path() + "/./f"), Content("inner")});
    inner_err = Store(inner);
  };
  ASSERT_EQ(Store(outer), nullptr);
  EXPECT_EQ(errors::TextOf(inner_err), "another transfer is already writing \"" + dest + "\"");
  EXPECT_EQ(ReadFile(dest), "outer");
  // Once the first call has finished the path is free again.
  FakeStream again({Open(dest), Content("again")});
  EXPECT_EQ(Store(again), nullptr);
  EXPECT_EQ(ReadFile(dest), "again");
}

// Stores 100,000 bytes to `dest` in a child process and kills it with
// SIGKILL once the content has been written somewhere, before the store
// ends; the child's exit status is checked and its pid put in `killed`.
void KillStoreMidWrite(const std::string& dest, pid_t* killed) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    FakeStream s({Open(dest), Content(std::string(100000, 'x'))});
    s.before_recv = [&](int n) {
      if (n != 3) return;
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    };
    (void)Store(s);
    ::_exit(1);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  *killed = pid;
}

TEST(StoreFile, KilledServerLeavesDestinationAsItWas) {
  TempDir dir;
  std::string dest = dir.Write("f", "original content");
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(KillStoreMidWrite(dest, &pid));
  EXPECT_EQ(ReadFile(dest), "original content");
}

// An agent killed while it writes a file leaves its temporary file beside
// the destination; the next StoreFile of that destination removes it (the
// writer's process id in its name says it is gone), and leaves what a
// running writer or another destination's writer left, and links.
TEST(StoreFile, NextStoreRemovesTheTemporaryFileOfAKilledServer) {
  TempDir dir;
  std::string dest = dir.Write("f", "original content");
  ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(KillStoreMidWrite(dest, &pid));
  auto left = Entries(dir.path());
  ASSERT_EQ(left.size(), 2u);  // the destination and the killed writer's temporary file
  EXPECT_EQ(util::TempNameWriter(left[0], "f"), pid) << left[0];

  const std::string running = util::TempNameFor("f", ::getppid(), 5);
  const std::string other = util::TempNameFor("g", pid, 6);
  const std::string link = util::TempNameFor("f", pid, 7);
  dir.Write(running, "a running writer's");
  dir.Write(other, "another destination's");
  const std::string outside = dir.Write("outside", "keep");
  ASSERT_EQ(::symlink(outside.c_str(), (dir / link).c_str()), 0);

  FakeStream s({Open(dest), Content("new content")});
  ASSERT_EQ(Store(s), nullptr);
  std::vector<std::string> want = {"f", running, other, link, "outside"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(dir.path()), want);
  EXPECT_EQ(ReadFile(dest), "new content");
  EXPECT_EQ(ModeOf(dest), 0640u);
  EXPECT_EQ(ReadFile(outside), "keep");
}

// The NUL-ended names a record holds.
std::vector<std::string> RecordEntries(const std::string& record) {
  std::string text = ReadFile(record);
  std::vector<std::string> out;
  for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

// While a StoreFile call holds its temporary file, the record names it (by
// its absolute name, also for a relative destination); once no call holds
// one, the record is gone.
TEST(StoreFile, RecordNamesTheTemporaryFileWhileItExists) {
  TempDir dir;
  TempDir records;
  const std::string record = records / "record";
  RecordTemporariesIn(record);
  util::ScopeCleaner stop([] { StopRecordingTemporaries(); });
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  util::ScopeCleaner back([&] { std::filesystem::current_path(cwd); });

  for (const std::string& dest : {dir / "abs", std::string("rel")}) {
    SCOPED_TRACE(dest);
    std::vector<std::string> seen;
    bool existed = false;
    mode_t mode = 0;
    FakeStream s({Open(dest), Content("data")});
    s.before_recv = [&](int n) {
      if (n != 3) return;
      seen = RecordEntries(record);
      struct stat st {};
      existed = seen.size() == 1 && ::lstat(seen[0].c_str(), &st) == 0 && S_ISREG(st.st_mode);
      mode = st.st_mode & 07777;
      mode_t record_mode = ModeOf(record);
      EXPECT_EQ(record_mode, 0600u);
    };
    ASSERT_EQ(Store(s), nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(existed) << seen[0];
    EXPECT_EQ(mode, 0600u);
    // A relative destination is named by the working directory as the
    // system reports it.
    EXPECT_EQ(util::DirPath(seen[0]),
              util::IsAbsPath(dest) ? dir.path() : std::filesystem::canonical(dir.path()).string());
    const std::string base = util::BasePath(seen[0]);
    EXPECT_EQ(util::TempNameWriter(base, util::BasePath(dest)), ::getpid()) << base;
    EXPECT_FALSE(std::filesystem::exists(seen[0]));
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(ReadFile(dir / util::BasePath(dest)), "data");
  }
}

// What a killed agent's record names is removed, and only what is still
// StoreFile's temporary file: a regular file of this user under the name it
// was given, older than the agent that cleans up.
TEST(RemoveRecordedTemporaries, RemovesOnlyWhatIsProvablyALeftTemporaryFile) {
  TempDir dir;
  TempDir records;
  const std::string old_temp = dir.Write(".result.Ab3dE9", "partial");
  const std::string shared_name = dir.Write(util::TempNameFor("result", 4242, 7), "partial");
  const std::string not_shared = dir.Write(".result.42-7.tmpx", "keep");
  const std::string second = dir.Write("sub/.other.zzzzzz", "partial");
  const std::string not_temp_name = dir.Write("result", "keep");
  const std::string odd_suffix = dir.Write(".result.ab-def", "keep");
  const std::string target = dir.Write("target", "keep");
  const std::string link = dir / ".link.AAAAAA";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string young = dir.Write(".young.BBBBBB", "keep");
  const std::string missing = dir / ".missing.CCCCCC";
  const std::string relative = ".result.Ab3dE9";
  std::string foreign;
  if (::geteuid() == 0) {
    foreign = dir.Write(".foreign.DDDDDD", "keep");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const auto before = std::chrono::system_clock::now() + std::chrono::seconds(5);
  // Modified after the cleaning agent began: not provably left behind.
  struct timespec later[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(before) + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, young.c_str(), later, 0), 0);

  std::string text;
  for (const std::string& entry : {old_temp, shared_name, not_shared, second, not_temp_name, odd_suffix, link, young,
                                   missing, relative,
                                   dir.path() + "/sub/../.result.Ab3dE9", foreign, old_temp}) {
    text += entry;
    text.push_back('\0');
  }
  text += dir / ".cut.EEEEEE";  // the kill came during this entry
  const std::string cut = dir.Write(".cut.EEEEEE", "keep");
  const std::string record = records.Write("record", text);
  ASSERT_EQ(::chmod(record.c_str(), 0600), 0);

  std::vector<std::string> removed;
  ASSERT_EQ(RemoveRecordedTemporaries(record, before, &removed), nullptr);
  EXPECT_EQ(removed, (std::vector<std::string>{old_temp, shared_name, second}));
  EXPECT_FALSE(std::filesystem::exists(old_temp));
  EXPECT_FALSE(std::filesystem::exists(shared_name));
  EXPECT_FALSE(std::filesystem::exists(second));
  for (const std::string& kept : {not_temp_name, not_shared, odd_suffix, target, young, cut, foreign}) {
    if (!kept.empty()) {
      EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    }
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A record others could have written proves nothing: it and what it names
// stay.
TEST(RemoveRecordedTemporaries, IgnoresARecordOthersCouldWrite) {
  TempDir dir;
  const std::string temp = dir.Write(".result.Ab3dE9", "partial");
  const std::string record = dir.Write("record", temp + std::string(1, '\0'));
  ASSERT_EQ(::chmod(record.c_str(), 0622), 0);
  Error err = RemoveRecordedTemporaries(record, std::chrono::system_clock::now() + std::chrono::seconds(5));
  EXPECT_NE(err, nullptr);
  EXPECT_TRUE(std::filesystem::exists(temp));
  EXPECT_TRUE(std::filesystem::exists(record));
  const std::string link = dir / "link";
  ASSERT_EQ(::chmod(record.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(record.c_str(), link.c_str()), 0);
  EXPECT_NE(RemoveRecordedTemporaries(link, std::chrono::system_clock::now() + std::chrono::seconds(5)), nullptr);
  EXPECT_TRUE(std::filesystem::exists(temp));
}

// An agent killed while it writes a file leaves its temporary file named in
// its record; the clean-up of the next agent removes it and the record, and
// the destination stays as it was.
TEST(StoreFile, TemporaryFileOfAKilledServerIsFoundThroughItsRecord) {
  TempDir dir;
  TempDir records;
  const std::string dest = dir.Write("f", "original content");
  const std::string record = records / "record";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    RecordTemporariesIn(record);
    FakeStream s({Open(dest), Content(std::string(100000, 'x'))});
    s.before_recv = [&](int n) {
      if (n != 3) return;
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    };
    (void)Store(s);
    ::_exit(1);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto left = Entries(dir.path());
  ASSERT_EQ(left.size(), 2u);  // the destination and the temporary file
  ASSERT_EQ(RecordEntries(record), std::vector<std::string>{dir / left[0]});

  std::vector<std::string> removed;
  EXPECT_EQ(RemoveRecordedTemporaries(record, std::chrono::system_clock::now(), &removed), nullptr);
  EXPECT_EQ(removed, std::vector<std::string>{dir / left[0]});
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(ReadFile(dest), "original content");
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace lumetra::filetransfer
