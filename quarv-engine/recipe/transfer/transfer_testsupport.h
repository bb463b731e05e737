/*
 * Builds a complete transfer setup inside one process: Rig creates a run in a temporary tree and
 * joins a manager and a collector to it, while ListingAgent serves files over a loopback gRPC
 * connection. A test writes files below the target directory, calls Listen, queues requests and
 * flushes, then compares files, manifest entries, recorded log lines and stage events. The agent's
 * state is shared between the service's threads and the test, so it is reached under its mutex.
 * Listen has to come before Queue, because the manager refuses requests until it is listening.
 */
#pragma once
// A target agent for the transfer manager's tests: lists and serves the
// files of a host directory that stands for the target, records every
// listing, and can be told to answer a listing with given records or to
// hold a retrieval until its call is cancelled.

#include <glob.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "api/rpc/rpc.h"
#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/grpcconnection/grpcconnection.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/recipe/collectionstate.h"
#include "quarv-engine/recipe/transfer/collectors.h"
#include "quarv-engine/recipe/transfer/transfermanager.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::recipe::testing {

namespace fs = std::filesystem;

// Shared by the service and the test through a shared pointer. The mutex guards every field, and a
// test fills `canned` and `hold` before the requests they are meant for.
struct ListingAgentState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> listed;
  // Listings answered with these records instead of the file system.
  std::map<std::string, std::vector<::FileInfo>> canned;
  // Retrievals of these paths wait until their call is cancelled.
  std::map<std::string, bool> hold;
  // Counts the retrievals that have begun to wait and never goes down. Each increase notifies cv,
  // so a test can wait until a transfer is really in progress before it cancels.
  int held = 0;
  int retrieved = 0;
};

class ListingAgentService final : public targetagentproto::UnimplementedTargetAgentServer {
 public:
  explicit ListingAgentService(std::shared_ptr<ListingAgentState> st) : st_(std::move(st)) {}

  Error ListFiles(const Context&, const ::ListFilesRequest& req, ::ListFilesResponse* resp) override {
    for (const auto& path : req.paths()) {
      // Each requested path gets its own response, even when nothing matches. The manager asks for
      // one path at a time and rejects any other number of responses.
      auto* infos = resp->add_responses();
      {
        // The lock covers only the record of the call and the canned lookup; globbing and stat run
        // without it.
        std::lock_guard lk(st_->mu);
        st_->listed.push_back(path);
        auto it = st_->canned.find(path);
        if (it != st_->canned.end()) {
          for (const auto& i : it->second) *infos->add_fileinfos() = i;
          continue;
        }
      }
      std::vector<std::string> matches;
      if (path.find('*') != std::string::npos) {
        glob_t g{};
        if (::glob(path.c_str(), 0, nullptr, &g) == 0)
          for (size_t i = 0; i < g.gl_pathc; ++i) matches.push_back(g.gl_pathv[i]);
        ::globfree(&g);
        if (matches.empty()) {
          // The manager compares this text exactly to tell a wildcard without matches from a real
          // failure, so the wording must stay the same on both sides.
          infos->add_fileinfos()->set_error("file does not exist");
          continue;
        }
      } else {
        matches.push_back(path);
      }
      for (const auto& m : matches) {
        auto* fi = infos->add_fileinfos();
        fi->set_path(m);
        struct stat sb{};
        if (::stat(m.c_str(), &sb) != 0) {
          // A missing plain path still gives a record with its path set, and the error text marks
          // it as missing.
          fi->set_error("stat " + m + ": no such file or directory");
          continue;
        }
        fi->set_is_dir(S_ISDIR(sb.st_mode));
        fi->set_size(sb.st_size);
      }
    }
    return nullptr;
  }

  Error RetrieveFile(const ::FileRequest& req, targetagentproto::TargetAgent_RetrieveFileServer& stream) override {
    bool hold;
    {
      std::lock_guard lk(st_->mu);
      // Only the presence of the path in the map counts; the mapped value is not read.
      hold = st_->hold.count(req.path()) > 0;
    }
    if (hold) {
      // The callback takes the mutex before it notifies. Without that, a cancellation could fall
      // between the wait's test of Done and its sleep, and the wake-up would be lost.
      auto remove = stream.context().AfterDone([st = st_] {
        std::lock_guard lk(st->mu);
        st->cv.notify_all();
      });
      std::unique_lock lk(st_->mu);
      ++st_->held;
      st_->cv.notify_all();
      st_->cv.wait(lk, [&] { return stream.context().Done(); });
      // The callback needs this same mutex, so it is given up before the callback is deregistered.
      lk.unlock();
      remove();
      return stream.context().Err();
    }
    std::ifstream in(req.path(), std::ios::binary);
    if (!in) return rpc::NewStatus(grpc::StatusCode::NOT_FOUND, "open " + req.path() + ": no such file");
    std::vector<char> buf(256 * 1024);
    while (in) {
      // The last read usually comes up short and sets the stream's fail state, but gcount still
      // gives the tail. A 600 KiB file goes out as 256, 256 and 88 KiB; an empty file sends no
      // message and still succeeds.
      in.read(buf.data(), buf.size());
      if (in.gcount() <= 0) break;
      ::FileContent c;
      c.set_content(std::string(buf.data(), in.gcount()));
      if (Error err = stream.Send(c)) return err;
    }
    // Reached only after the whole file was sent, so held, missing and broken-off retrievals are
    // not counted.
    std::lock_guard lk(st_->mu);
    ++st_->retrieved;
    return nullptr;
  }

 private:
  std::shared_ptr<ListingAgentState> st_;
};

class ListingAgent {
 public:
  // Port 0 lets the system choose a free port, which BuildAndStart writes into `port`, so the
  // server must be started before the client connects.
  ListingAgent() : state(std::make_shared<ListingAgentState>()) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.SetMaxSendMessageSize(64 << 20);
    service_ = targetagentproto::RegisterTargetAgentServer(b, std::make_shared<ListingAgentService>(state), {});
    server_ = b.BuildAndStart();
    auto cc = grpcconnection::Connect("127.0.0.1", port, std::chrono::seconds(10), nullptr,
                                      agent::AgentDialOptions("token"));
    // When the connection fails, `agent` stays null. The supplier then hands out null, and the
    // manager records that as a transfer error.
    if (cc.ok()) {
      conn_ = *cc;
      agent = agent::NewAgentConn(std::make_shared<targetagentproto::TargetAgentClient>(conn_->Conn()));
    }
  }
  ~ListingAgent() {
    // Calls still running after one second are cancelled, which also ends a retrieval that is
    // being held.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  std::function<std::shared_ptr<agent::AgentConn>()> Supplier() {
    return [a = agent] { return a; };
  }
  std::vector<std::string> Listed() {
    std::lock_guard lk(state->mu);
    return state->listed;
  }
  int port = 0;
  std::shared_ptr<ListingAgentState> state;
  std::shared_ptr<agent::AgentConn> agent;

 private:
  // Declared before the server so that it is destroyed after it; a gRPC server needs its
  // registered services for as long as it exists.
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpcconnection::ClientConnection> conn_;
};

// The same length and seed give the same bytes on every run, so content can be compared without a
// stored sample.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Makes the parent directories first and replaces a file that already exists.
inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Gives an empty string for a file that cannot be opened, so comparing it with expected content
// that is not empty also proves that the file exists.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The manifest's entries by path.
inline std::map<std::string, nlohmann::json> ManifestEntries(const std::filesystem::path& run_dir) {
  std::map<std::string, nlohmann::json> out;
  // Parsing without exceptions turns a missing or malformed manifest into an empty map. If two
  // entries had the same path, the later one would stay.
  auto j = nlohmann::json::parse(ReadFile(run_dir / "manifest.json"), nullptr, false);
  if (j.is_discarded() || !j.contains("entries") || !j["entries"].is_array()) return out;
  for (const auto& e : j["entries"]) out[e.value("path", "")] = e;
  return out;
}

// The manager looks at the component type's name to decide whether a request is a log that must be
// fetched even after a failed run; "perf-data" stands for the ordinary case.
inline const cdf::ComponentType kData{"perf-data", "1.0"};
inline const cdf::ComponentType kLogText{"log-text", "1.0"};
inline const cdf::ComponentType kLogJSON{"log-json", "1.0"};

// The request starts when it is added rather than at the flush. The exclusion patterns are matched
// against the remote paths that the listing returns.
inline tool::TransferOptions Immediate(std::vector<std::string> exclude = {}) {
  tool::TransferOptions o;
  o.ImmediateRetrieval = true;
  o.Exclude = std::move(exclude);
  return o;
}
inline tool::TransferOptions Compressed() {
  tool::TransferOptions o;
  o.Compressed = true;
  return o;
}
// Puts the request in the background phase, which the flush handles after the required files.
inline tool::TransferOptions Background() {
  tool::TransferOptions o;
  o.BackgroundTransfer = true;
  return o;
}

// Turns stage calls into strings such as "start X", "end X" and "fail X". Progress can come from
// worker threads while stages start and end on the listener, so every access goes through the
// mutex.
class RecordingNotifier final : public notifiers::StageNotifier {
 public:
  void OnStageStart(const notifiers::StageInfo& i) override { add("start " + i.Name, i); }
  void OnStageProgress(const notifiers::StageInfo& i, const notifiers::StageProgress& p) override {
    std::lock_guard lk(mu);
    maxSeen[i.Name] = p.Max;
  }
  void OnStageEnd(const notifiers::StageInfo& i, const Error& err) override {
    add(std::string(err ? "fail " : "end ") + i.Name, i);
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
  std::map<std::string, int64_t> maxSeen;
  // Becomes true once a stage starts or ends with a nonzero number or count.
  bool numbered = false;

 private:
  void add(std::string e, const notifiers::StageInfo& i) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
    if (i.Num != 0 || i.Count != 0) numbered = true;
  }
};

// A created run with its manifest updater, a transfer manager over it, a
// collector, and an agent whose "target" is a directory of the temp tree.
struct Rig {
  // Declared first because `target` is built from it, and so also destroyed last, after the
  // members that use files in the tree.
  testsupport::TempDir tmp{"transfer-manager"};
  fs::path target = fs::path(tmp.path()) / "target";
  std::shared_ptr<run::RunCollection> runs;
  std::shared_ptr<CollectionState> state = std::make_shared<CollectionState>();
  run::ReleaseFunc release;
  fs::path runDir;
  run::RunID id;
  std::shared_ptr<TransferManager> manager;
  std::shared_ptr<Collector> collector;
  ListingAgent agent;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<testsupport::LogRecorder> log = std::make_shared<testsupport::LogRecorder>();
  std::shared_ptr<logging::Logger> logger;
  std::thread listener;

  Rig() {
    auto c = run::RunCollection::NewRunCollectionWithSecondaryPaths((fs::path(tmp.path()) / "runs").string(), {});
    EXPECT_TRUE(c.ok());
    runs = *c;
    const std::string recipe = (fs::path(tmp.path()) / "recipe.js").string();
    WriteFile(recipe, "export const x = 1;\n");
    RecipeCtx rc;
    rc.Metadata = RecipeMetadata{"cpu_hotspots", "3.1.0", "1.0"};
    rc.Target = std::make_shared<target::LocalTarget>();
    rc.TargetName = "local";
    rc.RecipePath = recipe;
    auto created = state->CreateRun(Context::Background(), runs, rc, nullptr);
    EXPECT_EQ(created.Err, nullptr) << errors::TextOf(created.Err);
    release = created.Release;
    runDir = runs->GetRunPath(created.ID);
    id = created.ID;
    // The updater works on the run builder, which CreateRun has to fill in first; the manager and
    // the collector are then built on the same updater and state.
    state->RunManifestUpdater =
        std::make_shared<run::RunManifestUpdater>(state->RunBuilder, std::make_shared<run::ConcreteRunWriter>(runs));
    manager = NewTransferManager(state->RunManifestUpdater);
    collector = std::make_shared<Collector>(state, manager);
    logger = logging::Logger::Create(std::make_shared<logging::TextFormatter>(), logging::Level::Info, nullptr);
    logger->AddHook(log);
  }
  ~Rig() {
    if (listener.joinable()) {
      // A test that did not flush would leave the listener waiting for ever, so a flush ends it.
      // If the manager has already finished, the call returns an error at once, which is ignored.
      if (manager->ListeningStarted.IsClosed()) (void)manager->FlushTransfers(true);
      listener.join();
    }
    // The listener and its workers write to the manifest through the updater, so it is closed only
    // after the join.
    state->RunManifestUpdater->Close();
    if (release) release();
  }
  void Listen(cmdsync::CommandStateChannel* ch = nullptr) {
    // The manager's Listen blocks until a flush or a cancellation, so it needs its own thread.
    // Call this once per Rig: assigning over a thread that is still joinable ends the process.
    listener = std::thread([this, ch] { manager->Listen(logger, ch, notifier); });
    manager->ListeningStarted.Wait();
  }
  std::string Remote(const std::string& rel) { return (target / rel).string(); }
  Error Queue(const std::string& remote, const std::string& rel, const cdf::ComponentType& type,
              tool::TransferOptions opts = {}) {
    return collector->QueueFileRetrieval(conductor::TargetPlatform{}, agent.Supplier(), "", remote, rel, type, opts);
  }
  std::map<std::string, nlohmann::json> Manifest() {
    // Changes go through the updater, so it is flushed before the file is read back from disk.
    EXPECT_EQ(state->RunManifestUpdater->Flush(), nullptr);
    return ManifestEntries(runDir);
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    for (const auto& e : log->All()) out.push_back(e.message);
    return out;
  }
};

// The two placeholders keep apart an error that carries no message and a message that lacks the
// key, so a failed comparison shows which one happened.
inline std::string Meta(const Error& err, const std::string& key) {
  auto m = message::IsMessage(err);
  if (!m) return "<no message>";
  auto it = m->GetMetadata().find(key);
  return it == m->GetMetadata().end() ? "<absent>" : it->second;
}

inline std::string Code(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "<none>";
}

}  // namespace lumetra::recipe::testing
