/*
 * Lets a test see agent traffic from both ends. Connect makes a client whose interceptors note
 * each call before it leaves, while FakeAgent notes what arrives together with its incoming
 * metadata. RealAgent and FakeAgentServer each own the recorder that their clients point into, so
 * they must outlive the use of those clients. Calls arrive on gRPC's own threads, so the recorders
 * guard their lists with a mutex and hand out copies.
 */
#pragma once
// Peers for the agent engine's tests: the real quvex-agent started on this
// host with clients that carry its access token, a recording fake agent for
// the answers a real agent cannot be made to give, a client-side call
// recorder, a recording stage notifier and a log capture.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api/rpc/rpc.h"
#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/grpcconnection/grpcconnection.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/notifiers/stage.h"
#include "tessan-agent/cmd/agent_test_util.h"

namespace lumetra::tool::testing {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- client-side call recorder

struct RecordedCall {
  std::string method;  // "StartProcess"
  // Outgoing metadata when noted by the client's interceptors, incoming metadata when noted by
  // FakeAgent.
  rpc::Metadata metadata;
  std::string request;  // the serialised request of a unary call
};

class CallRecorder {
 public:
  void Add(const std::string& full, const rpc::Metadata& md, std::string request = {}) {
    std::lock_guard<std::mutex> lk(mu_);
    // "/TargetAgent/StartProcess" is kept as "StartProcess". Without a slash rfind gives npos, and
    // npos + 1 wraps to 0, so the whole name is kept; FakeAgent relies on this when it passes bare
    // names.
    calls_.push_back({full.substr(full.rfind('/') + 1), md, std::move(request)});
  }
  // Returns a copy, so callers can loop over it while other threads go on adding.
  std::vector<RecordedCall> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    // Goes through Calls() and takes no lock of its own: std::mutex is not recursive, and locking
    // twice on one thread would be undefined.
    for (const auto& c : Calls()) out.push_back(c.method);
    return out;
  }
  int Count(const std::string& method) const {
    int n = 0;
    for (const auto& c : Calls()) n += c.method == method;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
  }

  // Options that record every call made through a connection; calls whose
  // method is in `failOpen` fail before they reach the peer.
  std::vector<grpcconnection::DialOption> Options(std::shared_ptr<std::vector<std::string>> failOpen = nullptr) {
    // Both interceptors capture this recorder by raw pointer, so it has to outlive each connection
    // opened with the options.
    std::vector<grpcconnection::DialOption> opts;
    opts.push_back(grpcconnection::WithUnaryInterceptor(
        [this](const Context& ctx, const std::string& method, const rpc::ProtoMessage& req, rpc::ProtoMessage* reply,
               const rpc::UnaryInvoker& invoker) {
          // Recorded before the call is made, so calls that fail are counted as well. The request
          // is serialised because it is just a reference lent for the duration of the call.
          Add(method, rpc::OutgoingMetadata(ctx), req.SerializeAsString());
          return invoker(ctx, method, req, reply);
        }));
    opts.push_back(grpcconnection::WithStreamInterceptor(
        [this, failOpen](const Context& ctx, const rpc::StreamDesc& desc, const std::string& method,
                         const rpc::Streamer& streamer) -> Result<rpc::ClientStreamPtr> {
          // No request is noted: a stream is opened before any message is passed to it. An opening
          // that is made to fail below has already been recorded here.
          Add(method, rpc::OutgoingMetadata(ctx));
          // Just stream openings consult the list, not unary calls. It is shared and read at each
          // opening, so a test can change it between calls, but it has no lock of its own.
          if (failOpen) {
            // Compares the end of the name, so "StreamStdout" matches "/TargetAgent/StreamStdout".
            // The length test comes first because the unsigned subtraction would wrap for a
            // shorter method.
            for (const auto& m : *failOpen)
              if (method.size() >= m.size() && method.compare(method.size() - m.size(), m.size(), m) == 0)
                return rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "stream cannot be opened");
          }
          return streamer(ctx, desc, method);
        }));
    return opts;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
};

// A client on 127.0.0.1:`port` carrying `token` and recording its calls.
inline std::shared_ptr<const targetagentproto::TargetAgentClient> Connect(
    int port, const std::string& token, CallRecorder& recorder,
    std::shared_ptr<std::vector<std::string>> failOpen = nullptr) {
  auto opts = agent::AgentDialOptions(token);
  for (auto& o : recorder.Options(failOpen)) opts.push_back(o);
  auto connector = grpcconnection::NewLocalConnector(opts);
  auto r = agent::NewAgentConnection(*connector, port, "target");
  if (!r.ok()) {
    // ADD_FAILURE marks the test as failed without returning, which suits a function that returns
    // a value; callers then get null.
    ADD_FAILURE() << "connect: " << errors::TextOf(r.error());
    return nullptr;
  }
  // The connection lives as long as the client.
  auto conn = r->second;
  auto client = r->first;
  // The deleter frees nothing itself. It holds client and connection, and both are let go with the
  // control block, so a caller needs to keep just this one pointer.
  return std::shared_ptr<const targetagentproto::TargetAgentClient>(client.get(),
                                                                    [client, conn](auto*) mutable {});
}

// ---------------------------------------------------------------- the real agent

// How a RealAgent is started: as the test's own user unless told otherwise
// (which needs the test to run as root).
struct RealAgentOptions {
  bool unprivileged = false;  // as uid/gid 65534
  uid_t uid = 0;              // when not 0: as this user
  gid_t gid = 0;
  std::vector<std::string> env;  // "NAME=value" added to the environment
};

class RealAgent {
 public:
  // Starts the process, waits for its announcement and then connects. If it does not announce
  // itself, the test is marked failed and Client() stays null.
  explicit RealAgent(const RealAgentOptions& options = {}) {
    agenttest::AgentOptions o;
    // Both deadlines are one hour (3600000 ms), far longer than a test should take.
    o.args = {"start", "--port-file-dir", ports_.path, "--lock-root", locks_.path + "/lock",
              "--first-tether-deadline-ms", "3600000", "--tether-deadline-ms", "3600000"};
    // Log() and AllLogs() search this same directory, so it must remain the agent's working
    // directory.
    o.dir = work_.path;
    o.unprivileged = options.unprivileged;
    o.uid = options.uid;
    o.gid = options.gid;
    o.env = options.env;
    agent_ = agenttest::AgentProcess::Start(QUVEX_AGENT_BINARY, o);
    if (!agent_ || !agent_->ReadAnnouncement()) {
      ADD_FAILURE() << "the agent did not announce itself: " << (agent_ ? agent_->Err() : "");
      return;
    }
    // Port and token are asked for after the announcement has been read, not before.
    client_ = Connect(agent_->Port(), agent_->Token(), recorder_);
  }
  std::shared_ptr<const targetagentproto::TargetAgentClient> Client() const { return client_; }
  CallRecorder& Recorder() { return recorder_; }
  pid_t Pid() const { return agent_->Pid(); }
  void Kill9() {
    ::kill(agent_->Pid(), SIGKILL);
    // Waits after the signal, so the process is gone by the time the caller goes on.
    agent_->Wait();
  }
  // Stops the agent as its owner would (it ends its root worker first);
  // gives its exit status.
  int Terminate() {
    ::kill(agent_->Pid(), SIGTERM);
    return agent_->Wait();
  }
  // The agent's log; calls are logged as they start.
  std::string Log() const {
    // An empty path means that no log file was found, which reads as an empty log.
    auto p = agenttest::AgentLogFile(work_.path);
    return p.empty() ? "" : agenttest::Slurp(p);
  }
  // The agent's log together with its root worker's.
  std::string AllLogs() const { return agenttest::AllLogs(work_.path); }
  const std::string& WorkDir() const { return work_.path; }

 private:
  // The directories are declared before the agent, so they are destroyed after it and remain in
  // place for as long as it is held.
  agenttest::TempDir work_;
  agenttest::TempDir ports_;
  agenttest::TempDir locks_;
  std::unique_ptr<agenttest::AgentProcess> agent_;
  // Declared before client_, whose interceptors point here: members are destroyed in reverse
  // order, so this object drops its client first.
  CallRecorder recorder_;
  std::shared_ptr<const targetagentproto::TargetAgentClient> client_;
};

// The methods the agent's log shows started, in order.
inline std::vector<std::string> LoggedMethods(const std::string& log) {
  // Walks the log by its start marker and takes the name after the key. A line containing
  // /TargetAgent/Rm followed by a space or a quote gives "Rm"; a marked line without the key is
  // skipped.
  std::vector<std::string> out;
  const std::string key = "/TargetAgent/";
  size_t pos = 0;
  while ((pos = log.find("Starting gRPC engine API ", pos)) != std::string::npos) {
    size_t eol = log.find('\n', pos);
    // The last line may lack a newline; npos then takes the rest of the text.
    std::string line = log.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    size_t m = line.find(key);
    if (m != std::string::npos) {
      size_t end = line.find_first_of(" \"", m + key.size());
      out.push_back(line.substr(m + key.size(), end == std::string::npos ? std::string::npos : end - m - key.size()));
    }
    pos = eol == std::string::npos ? log.size() : eol;
  }
  return out;
}

// ---------------------------------------------------------------- the recording fake agent

// Every call is recorded with its incoming metadata; each method answers
// through a replaceable handler (UNIMPLEMENTED when none is set).
class FakeAgent final : public targetagentproto::UnimplementedTargetAgentServer {
 public:
  using Unary = std::function<Error(const Context&, const rpc::ProtoMessage&, rpc::ProtoMessage*)>;
  using Streamer = std::function<Error(const ::ProcessStreamRequest&, rpc::ServerWriter<::StreamChunk>&)>;

  // Keyed by the bare method name. Fill it through Set, which takes the lock that the serving
  // threads also take.
  std::map<std::string, Unary> unary;
  std::map<std::string, Streamer> streams;
  // What reached the server, as opposed to the recorder in FakeAgentServer, which holds what the
  // client tried to send.
  CallRecorder served;

// Writes one override per method, with the method's own name as both the recorded name and the key
// of its handler. The handler is copied under the lock and run outside it, so a slow one does not
// hold up other calls and may itself call Set.
#define FAKE_UNARY(Method, Req, Resp)                                                      \
  Error Method(const Context& ctx, const Req& req, Resp* resp) override {                  \
    const rpc::Metadata* md = rpc::IncomingMetadata(ctx);                                 \
    served.Add(#Method, md ? *md : rpc::Metadata{}, req.SerializeAsString());              \
    Unary h;                                                                               \
    {                                                                                      \
      std::lock_guard<std::mutex> lk(mu_);                                                 \
      auto it = unary.find(#Method);                                                       \
      if (it != unary.end()) h = it->second;                                               \
    }                                                                                      \
    if (!h) return targetagentproto::UnimplementedTargetAgentServer::Method(ctx, req, resp); \
    return h(ctx, req, resp);                                                              \
  }
  LUMETRA_TARGETAGENT_UNARY_METHODS(FAKE_UNARY)
#undef FAKE_UNARY

  Error StreamStdout(const ::ProcessStreamRequest& req, targetagentproto::TargetAgent_StreamStdoutServer& s) override {
    return stream("StreamStdout", req, s);
  }
  Error StreamStderr(const ::ProcessStreamRequest& req, targetagentproto::TargetAgent_StreamStderrServer& s) override {
    return stream("StreamStderr", req, s);
  }

  // May be used while the server runs. A call in progress keeps its copy of the old handler, and
  // storing an empty function makes the method unimplemented again.
  void Set(const std::string& method, Unary h) {
    std::lock_guard<std::mutex> lk(mu_);
    unary[method] = std::move(h);
  }
  void SetStream(const std::string& method, Streamer h) {
    std::lock_guard<std::mutex> lk(mu_);
    streams[method] = std::move(h);
  }

 private:
  Error stream(const std::string& method, const ::ProcessStreamRequest& req, rpc::ServerWriter<::StreamChunk>& s) {
    const rpc::Metadata* md = rpc::IncomingMetadata(s.context());
    // The request is left out here, so the recorded entry has an empty one, as on the client side.
    served.Add(method, md ? *md : rpc::Metadata{});
    Streamer h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = streams.find(method);
      if (it != streams.end()) h = it->second;
    }
    // A null Error means success, so an unset stream differs from an unset unary method, which
    // reports that it is not implemented.
    if (!h) return nullptr;  // ends at once: no output
    return h(req, s);
  }
  // Guards the two handler maps; served has a lock of its own.
  std::mutex mu_;
};

// The fake agent on a loopback port, answering catalogue messages as a real
// agent does.
class FakeAgentServer {
 public:
  FakeAgentServer() : fake_(std::make_shared<FakeAgent>()) {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free one. gRPC stores the choice in port_ when the server
    // starts, so the value is of use from BuildAndStart on.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    rpc::ServerOptions opts;
    opts.unary.push_back(message::ErrorHandlingServerInterceptor);
    opts.stream.push_back(message::ErrorHandlingServerStreamInterceptor);
    service_ = targetagentproto::RegisterTargetAgentServer(b, fake_, opts);
    server_ = b.BuildAndStart();
  }
  // Calls still running get two seconds to finish; after that gRPC cancels them, so a stuck
  // handler's call is not waited for without end.
  ~FakeAgentServer() { server_->Shutdown(std::chrono::system_clock::now() + 2s); }
  FakeAgent& Fake() { return *fake_; }
  int Port() const { return port_; }
  // Each call opens a new connection, and all of them write to the same recorder.
  std::shared_ptr<const targetagentproto::TargetAgentClient> Client(
      std::shared_ptr<std::vector<std::string>> failOpen = nullptr) {
    return Connect(port_, "", recorder_, std::move(failOpen));
  }
  CallRecorder& Recorder() { return recorder_; }

 private:
  std::shared_ptr<FakeAgent> fake_;
  int port_ = 0;
  // gRPC does not take ownership of a registered service, so it must outlive the server. Declared
  // first, it is destroyed last.
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  CallRecorder recorder_;
};

// Typed helper for fake handlers.
template <typename Req, typename Resp>
FakeAgent::Unary Handler(std::function<Error(const Context&, const Req&, Resp*)> fn) {
  // Adapts a typed function to the untyped signature stored in the map. The casts are unchecked,
  // so Req and Resp must be exactly the types of the method the handler is set for.
  return [fn](const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp) {
    return fn(ctx, static_cast<const Req&>(req), static_cast<Resp*>(resp));
  };
}

// ---------------------------------------------------------------- stage notifier and logs

struct StageEvent {
  std::string kind;  // "start", "progress", "end"
  notifiers::StageInfo info;
  notifiers::StageProgress progress;
  // The text of the error a stage ended with; empty when it ended without one and for the other
  // kinds.
  std::string err;
};

class RecordingNotifier final : public notifiers::StageNotifier {
 public:
  void OnStageStart(const notifiers::StageInfo& info) override { add({"start", info, {}, ""}); }
  void OnStageProgress(const notifiers::StageInfo& info, const notifiers::StageProgress& p) override {
    add({"progress", info, p, ""});
  }
  void OnStageEnd(const notifiers::StageInfo& info, const Error& err) override {
    add({"end", info, {}, err ? errors::TextOf(err) : ""});
  }
  std::vector<StageEvent> Events() const {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }

 private:
  void add(StageEvent e) {
    // Events from several threads are kept in the order in which they obtain this lock.
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<StageEvent> events_;
};

class LogCapture final : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override {
    // Asks for all levels, so what is captured is limited by the logger's own threshold alone.
    return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
  }
  Error Fire(const logging::Entry& e) override {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.push_back(e);
    // Reports success, so capturing an entry does not itself count as a logging failure.
    return nullptr;
  }
  std::vector<logging::Entry> Entries() const {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_;
  }
  // Looks for the exact message; to search for part of one, use AllText.
  bool Has(logging::Level level, const std::string& msg) const {
    for (const auto& e : Entries())
      if (e.level == level && e.message == msg) return true;
    return false;
  }
  // Every message and field value, for searches of secrets.
  std::string AllText() const {
    std::string out;
    for (const auto& e : Entries()) {
      out += e.message + "\n";
      // Fields are written out as well as messages, so a value that was logged just as data is
      // found too.
      for (const auto& [k, v] : e.data) out += k + "=" + v.dump() + "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<logging::Entry> entries_;
};

// A context whose logger feeds `capture`.
inline Context WithCapture(const Context& parent, const std::shared_ptr<LogCapture>& capture) {
  // The threshold is Debug, so debug entries reach the hook as well.
  auto logger = logging::Logger::Create(std::make_shared<logging::TextFormatter>(), logging::Level::Debug, nullptr);
  // Added before the logger is handed on as a pointer to const, through which it is no longer
  // changed.
  logger->AddHook(capture);
  return logx::WithLogger(parent, std::shared_ptr<const logging::Logger>(logger));
}

}  // namespace lumetra::tool::testing
