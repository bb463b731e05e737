/*
 * Tests source fetching from path cleaning up to whole requests. Fake fetchers exercise order,
 * concurrency and fallback; FakeProvider and FakeSession count how often the target is asked for
 * and connected. FileServer, reached through Loopback and wrapped by FakeAgent, sends file chunks
 * over a real gRPC connection. Real files in a temporary directory cover the host side, including
 * ones that must be refused without being read.
 */
#include "quarv-engine/sourcecontent/sourcecontent.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "api/rpc/rpc.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::sourcecontent {
namespace {

using testsupport::TempDir;

// The same double slash is kept for Windows, where it starts a network path, and folded for Linux.
// The last row is the shortest network path: // cleans to /, loses that slash and gets its two
// back. An empty path cleans to a dot.
TEST(CleanTargetPath, Table) {
  struct Case {
    std::string path, os, want;
  } cases[] = {
      {"\\\\server\\share\\a.c", conductor::kOSWindows, "//server/share/a.c"},
      {"//srv/a.c", conductor::kOSLinux, "/srv/a.c"},
      {"C:\\src\\..\\lib\\x.c", conductor::kOSWindows, "C:/lib/x.c"},
      {"/a/./b//c/", conductor::kOSLinux, "/a/b/c"},
      {"", conductor::kOSLinux, "."},
      {"/", conductor::kOSWindows, "/"},
      {"//", conductor::kOSWindows, "//"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanTargetPath(c.path, c.os), c.want) << c.path;
}

TEST(FetchSourceFiles, TenFilesFourWorkersInRequestOrder) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  targetFileFetcher fetcher = [&](const Context&, const std::string& path) -> TargetFetchResult {
    const int now = ++running;
    int seen = most;
    // Raises most to now unless another thread has already stored a higher value; a failed
    // exchange reloads seen, so the comparison is made again with the current maximum.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Later files finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (10 - std::stoi(path))));
    --running;
    return {"content " + path, "", nullptr};
  };
  std::vector<SourceFile> files;
  for (int i = 0; i < 10; ++i) files.push_back({{{kTargetLocation, std::to_string(i)}}});
  auto out = fetchSourceFiles(Context::Background(), files, fetcher, 4);
  ASSERT_EQ(out.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(out[i].Content, "content " + std::to_string(i));
    EXPECT_EQ(out[i].LoadedLocation, (SourceFileLocation{kTargetLocation, std::to_string(i)}));
  }
  EXPECT_LE(most, 4);
  // Guards against a pool that passes the upper bound by running the files one after another.
  EXPECT_GE(most, 2);
  // An empty request returns before a thread is started.
  EXPECT_TRUE(fetchSourceFiles(Context::Background(), {}, fetcher, 4).empty());
}

TEST(FetchSourceFiles, LocationsAreTriedInOrder) {
  TempDir dir;
  const std::string host = dir.Write("a.c", "int main() {}\n");
  const std::string empty = dir.Write("empty.c", "");
  targetFileFetcher fetcher = [](const Context&, const std::string& path) -> TargetFetchResult {
    if (path == "/t/empty.c") return {"", "", nullptr};
    return {"from target " + path, "", nullptr};
  };
  // The host entry has no path, so it is recorded as a failure and the target entry supplies the
  // content; the result holds both the failure and the text.
  auto r = fetchSourceFile(Context::Background(), {{kHostLocation, ""}, {kTargetLocation, "/t/a.c"}}, fetcher);
  EXPECT_EQ(r.Content, "from target /t/a.c");
  EXPECT_EQ(r.LoadedLocation, (SourceFileLocation{kTargetLocation, "/t/a.c"}));
  ASSERT_EQ(r.Failures.size(), 1u);
  EXPECT_EQ(r.Failures[0].Reason, kMissingHostMapping);
  EXPECT_EQ(r.Failures[0].Location, kHostLocation);
  EXPECT_EQ(r.Failures[0].Err->Text(), "missing host source mapping");

  // Four candidates fail in four ways before the last succeeds: an unknown location, an empty host
  // file, empty target content and an empty target path. The failures must appear in that order,
  // and the unknown location carries no reason.
  r = fetchSourceFile(Context::Background(),
                      {{"cloud", "x"}, {kHostLocation, empty}, {kTargetLocation, "/t/empty.c"}, {kTargetLocation, ""},
                       {kHostLocation, host}},
                      fetcher);
  EXPECT_EQ(r.Content, "int main() {}\n");
  ASSERT_EQ(r.Failures.size(), 4u);
  EXPECT_EQ(r.Failures[0].Err->Text(), "unsupported source location \"cloud\"");
  EXPECT_EQ(r.Failures[0].Reason, "");
  EXPECT_EQ(r.Failures[1].Err->Text(), "empty source content");
  EXPECT_EQ(r.Failures[1].Reason, kHostSourcePathFailed);
  EXPECT_EQ(r.Failures[2].Err->Text(), "empty source content");
  EXPECT_EQ(r.Failures[2].Reason, kTargetSourcePathFailed);
  EXPECT_EQ(r.Failures[3].Err->Text(), "missing target source path");

  r = fetchSourceFile(Context::Background(), {}, fetcher);
  ASSERT_EQ(r.Failures.size(), 1u);
  EXPECT_EQ(r.Failures[0].Err->Text(), "missing source location");
  // With no candidates there is one failure without a location, and LoadedLocation keeps its
  // default value.
  EXPECT_EQ(r.LoadedLocation, SourceFileLocation{});
}

TEST(FetchSourceFiles, HostLocationsAreConfinedAndCapped) {
  TempDir dir;
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir / "sparse.c";
  {
    // The scope closes the stream, so the empty file exists before truncate sets its size.
    std::ofstream out(sparse);
  }
  // Gives the file a length of 65 MiB without writing data; the size check after fstat refuses it
  // before a read.
  ASSERT_EQ(::truncate(sparse.c_str(), (int64_t{65} << 20)), 0);
  // The file exists, yet the path rel.c is refused because it lacks a leading slash, before an
  // open is tried.
  dir.Write("rel.c", "x");
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {"rel.c", "is not absolute"},
      {sparse, "source file larger than 64 MiB"},
      {dir / "missing.c", "no such file or directory"},
  };
  for (const auto& [path, want] : cases) {
    // A read of the FIFO (no writer) or of /dev/zero would never end: the
    // answer shows neither was read.
    auto r = fetchSourceFile(Context::Background(), {{kHostLocation, path}}, nullptr);
    ASSERT_EQ(r.Failures.size(), 1u) << path;
    EXPECT_EQ(r.Failures[0].Reason, kHostSourcePathFailed) << path;
    EXPECT_NE(r.Failures[0].Err->Text().find(want), std::string::npos) << r.Failures[0].Err->Text();
  }
}

// A provider whose target cannot be connected, or which hands out a fixed
// agent connection.
class FakeSession final : public targetsession::TargetSession {
 public:
  Error Close() override { return nullptr; }
  Error CloseTargetAgent() override { return nullptr; }
  Result<std::shared_ptr<targetsession::TargetConnection>> Connect(
      const Context&, const std::vector<targetsession::ConnectOptions>&) override {
    // Counted before the error is returned, so failed attempts are counted too.
    ++connects;
    if (connectErr) return connectErr;
    return std::shared_ptr<targetsession::TargetConnection>(targetsession::NewLocalTargetConnection());
  }
  std::string ResolveToolsDir() override { return ""; }
  Result<std::shared_ptr<agent::AgentConn>> TargetAgent(const Context&) override {
    // With no agentConn the session connects but has no agent, which is the case the fetcher
    // reports as kTargetAgentUnavailable.
    if (!agentConn) return Error(errors::New("agent launch failed"));
    return agentConn;
  }
  Result<conductor::TargetPlatform> TargetPlatform() override { return platform; }
  Error connectErr;
  std::shared_ptr<agent::AgentConn> agentConn;
  conductor::TargetPlatform platform;
  std::atomic<int> connects{0};
};

class FakeProvider final : public targetsession::TargetSessionProvider {
 public:
  Result<std::shared_ptr<targetsession::TargetSession>> HostSession() override {
    return std::shared_ptr<targetsession::TargetSession>(session);
  }
  Error Shutdown() override { return nullptr; }
  Result<std::shared_ptr<targetsession::TargetSession>> TargetSession(const target::TargetPtr&) override {
    ++asked;
    return std::shared_ptr<targetsession::TargetSession>(session);
  }
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::atomic<int> asked{0};
};

TEST(FetchSourceFiles, TargetReachability) {
  TempDir dir;
  const std::string host = dir.Write("h.c", "host text");
  std::vector<SourceFile> files;
  // Six target files and one host file: more files than the four workers, so several threads can
  // reach the one-time connection setup together.
  for (int i = 0; i < 6; ++i) files.push_back({{{kTargetLocation, "/src/" + std::to_string(i) + ".c"}}});
  files.push_back({{{kHostLocation, host}}});

  // No target, no provider.
  for (auto out : {FetchSourceFiles(Context::Background(), files, nullptr, std::make_shared<FakeProvider>()),
                   FetchSourceFiles(Context::Background(), files, std::make_shared<target::LocalTarget>(), nullptr)}) {
    // The six target files fail without a fetcher, but the host file at index 6 is unaffected.
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(out[i].Failures.size(), 1u);
      EXPECT_EQ(out[i].Failures[0].Err->Text(), "target source fetcher required");
      EXPECT_EQ(out[i].Failures[0].Reason, kTargetNotReachable);
    }
    EXPECT_EQ(out[6].Content, "host text");
  }

  // A target that cannot be connected is asked for once.
  auto provider = std::make_shared<FakeProvider>();
  provider->session->connectErr = errors::New("ssh: connection refused");
  auto out = FetchSourceFiles(Context::Background(), files, std::make_shared<target::LocalTarget>(), provider);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(out[i].Failures.size(), 1u);
    // Compares the error itself, not its text: the six files share the one error stored by the
    // first attempt.
    EXPECT_EQ(out[i].Failures[0].Err, provider->session->connectErr);
    EXPECT_EQ(out[i].Failures[0].Reason, kTargetNotReachable);
  }
  // One request and one connect for six target files show that the failure is remembered and not
  // tried again.
  EXPECT_EQ(provider->asked, 1);
  EXPECT_EQ(provider->session->connects, 1);
  EXPECT_EQ(out[6].Content, "host text");

  // Connected, but no agent.
  provider = std::make_shared<FakeProvider>();
  out = FetchSourceFiles(Context::Background(), files, std::make_shared<target::LocalTarget>(), provider);
  EXPECT_EQ(out[0].Failures[0].Reason, kTargetAgentUnavailable);
  EXPECT_EQ(out[0].Failures[0].Err->Text(), "agent launch failed");
}

// The agent's file service on loopback.
class FileServer final : public targetagentproto::UnimplementedTargetAgentServer {
 public:
  Error RetrieveFile(const FileRequest& req, targetagentproto::TargetAgent_RetrieveFileServer& stream) override {
    {
      // gRPC may run handlers on several threads, so the list of requested paths is locked. The
      // files map has no lock and is filled before the server starts.
      std::lock_guard lock(mu);
      paths.push_back(req.path());
    }
    // The lookup is exact, so a file is found only if the client sends the path in its cleaned,
    // native form.
    auto it = files.find(req.path());
    if (it == files.end()) return std::make_shared<rpc::StatusError>(grpc::StatusCode::NOT_FOUND, "no such file " + req.path());
    // Sends pieces of at most chunk bytes; the last may be shorter, and an empty file sends none.
    for (size_t at = 0; at < it->second.size(); at += chunk) {
      FileContent c;
      c.set_content(it->second.substr(at, chunk));
      if (Error err = stream.Send(c)) return err;
    }
    return nullptr;
  }
  std::map<std::string, std::string> files;
  size_t chunk = 4;
  std::mutex mu;
  std::vector<std::string> paths;
};

struct Loopback {
  // Members are destroyed in reverse order, so the server goes before the service it has
  // registered, which must outlive it.
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<targetagentproto::TargetAgentClient> client;
  explicit Loopback(std::shared_ptr<FileServer> impl) {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose a free port; BuildAndStart stores the number in port, so the
    // client channel is created after it.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service = targetagentproto::RegisterTargetAgentServer(b, std::move(impl));
    server = b.BuildAndStart();
    client = std::make_shared<targetagentproto::TargetAgentClient>(std::make_shared<rpc::ClientConn>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())));
  }
  // The deadline cancels calls that are still running after two seconds, so a stuck handler call
  // is not waited on without limit.
  ~Loopback() { server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }
};

class FakeAgent final : public agent::AgentConn {
 public:
  explicit FakeAgent(std::shared_ptr<const targetagentproto::TargetAgentClient> c) : c_(std::move(c)) {}
  std::shared_ptr<const targetagentproto::TargetAgentClient> Client() const override { return c_; }
  Error Close() override { return nullptr; }

 private:
  std::shared_ptr<const targetagentproto::TargetAgentClient> c_;
};

TEST(FetchTargetFile, ThroughTheAgentsFileService) {
  auto server = std::make_shared<FileServer>();
  server->files["/srv/a.c"] = "int a;\nint b;\n";
  server->files["C:\\src\\w.c"] = "windows";
  Loopback lb(server);

  std::vector<std::string> chunks;
  auto bytes = agent::RetrieveFileToMemory(Context::Background(), *lb.client, "/srv/a.c", true, 100,
                                           [&](const std::string& c) { chunks.push_back(c); });
  ASSERT_TRUE(bytes.ok()) << bytes.error()->Text();
  EXPECT_EQ(*bytes, "int a;\nint b;\n");
  // The file has 14 bytes, sent as 4, 4, 4 and 2.
  EXPECT_EQ(chunks.size(), 4u);
  auto missing = agent::RetrieveFileToMemory(Context::Background(), *lb.client, "/nope", false, 0, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error()->Text().find("recv chunk"), std::string::npos) << missing.error()->Text();

  // Source fetching through a session: Linux and Windows path forms.
  auto provider = std::make_shared<FakeProvider>();
  provider->session->agentConn = std::make_shared<FakeAgent>(lb.client);
  provider->session->platform.OS = conductor::kOSLinux;
  provider->session->platform.Path = std::make_shared<conductor::LinuxPathUtils>();
  // Cleaning turns //srv/./a.c into /srv/a.c, the key the server knows.
  auto out = FetchSourceFiles(Context::Background(), {{{{kTargetLocation, "//srv/./a.c"}}}},
                              std::make_shared<target::LocalTarget>(), provider);
  EXPECT_EQ(out[0].Content, "int a;\nint b;\n");

  conductor::TargetPlatform windows;
  windows.OS = conductor::kOSWindows;
  windows.Path = std::make_shared<conductor::WindowsPathUtils>();
  // Cleaning gives C:/src/w.c and the Windows path utilities turn its slashes into backslashes,
  // which matches the server's key.
  auto w = FetchTargetFile(Context::Background(), *lb.client, windows, "C:/src/x/../w.c");
  ASSERT_TRUE(w.ok()) << w.error()->Text();
  EXPECT_EQ(*w, "windows");
}

TEST(FetchTargetFile, EndlessStreamStopsAtTheCap) {
  conductor::TargetPlatform linux;
  linux.OS = conductor::kOSLinux;
  int64_t kept = 0;
  // Stands in for an agent that streams without end: it stops only when its context is done, so
  // the test would not finish if the cap did not cancel it.
  agent::RetrieveFileFunc endless = [&](const Context& ctx, const targetagentproto::TargetAgentClient&,
                                        const std::string&, bool, int64_t,
                                        const agent::RetrieveProgress& progress) -> Result<std::string> {
    const std::string chunk(1 << 20, 'x');
    while (!ctx.Done()) {
      progress(chunk);
      // Checked again after progress, so the chunk that passes the cap is not counted. Chunks are
      // 1 MiB: 64 of them are kept, and the 65th cancels.
      if (ctx.Done()) break;
      kept += static_cast<int64_t>(chunk.size());
    }
    return ctx.Err();
  };
  auto server = std::make_shared<FileServer>();
  Loopback lb(server);
  auto r = FetchTargetFile(Context::Background(), *lb.client, linux, "/dev/zero", endless);
  ASSERT_FALSE(r.ok());
  // The retrieval itself returns the context's error; the size error must replace it.
  EXPECT_EQ(r.error()->Text(), "source file larger than 64 MiB");
  EXPECT_LE(kept, kMaxSourceBytes);
}

}  // namespace
}  // namespace lumetra::sourcecontent
