/*
 * Runs a gRPC server inside the test process whose behaviour is steered and observed through one
 * AgentState. TestAgent creates the state and shares it with both services and with the token
 * check that runs around their calls. Tests set modes, files and fault points in it; handlers read
 * them under `mu`, record what happened and signal `cv`, so a test can wait for an exact point in
 * a call. Settings for file retrieval are copied when a call starts, while the tether mode and the
 * token are read afresh each time.
 */
#pragma once
// An in-process agent for the link's tests: the TargetAgent methods the link
// uses (version, shutdown, log stream, file retrieval) and the tether, on a
// loopback port, with the access-token check of a real agent.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <grpc/compression.h>
#include <grpcpp/grpcpp.h>

#include "api/rpc/rpc.h"
#include "api/targetagentproto/targetagent_service.h"
#include "api/tetherproto/tether_service.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

// The encoding a call was received with, as the framework's own tests read it.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace lumetra::agent::testing {

// AgentState starts with this token, and a client must present the same one to be let in.
inline const std::string kTestToken = "Zm9vYmFyYmF6cXV4MDEyMzQ1Njc4OWFiY2RlZmdoaWo";

// Shared state of the fake agent, observable by tests.
struct AgentState {
  // Handlers run on server threads, so the fields below are accessed under this mutex while calls
  // may be running.
  std::mutex mu;
  std::condition_variable cv;

  // Calls.
  int shutdowns = 0;
  bool last_shutdown_force = false;
  int unauthenticated = 0;
  // Empty turns the check off. It is read on each call, so a test can change it while the server
  // runs.
  std::string token = kTestToken;

  // Tether: "ack" answers every pulse, "never" none, "allowance" as many as
  // `ack_allowance` permits, "fail" ends the call with UNAVAILABLE at the
  // first pulse.
  std::string tether_mode = "ack";
  // Goes down by one with each answer in "allowance" mode; at zero, pulses are still counted but
  // get no answer.
  int ack_allowance = 0;
  int pulses = 0;
  int holds_ended = 0;

  // Log stream.
  std::deque<::LogEntry> logs;
  // Set when a log stream begins and not cleared when it ends.
  bool log_stream_open = false;

  // Files: path -> content. `fail_after_chunks` >= 0 ends the stream with an
  // error after that many chunks; `block_after_chunks` >= 0 waits there until
  // the call is cancelled.
  std::map<std::string, std::string> files;
  // Must be above zero, since it is the step of the send loop. The agent uses it whatever chunk
  // size the request asks for.
  size_t chunk_size = 64 * 1024;
  int fail_after_chunks = -1;
  int block_after_chunks = -1;
  // Each call writes its own count here, so the value is that of the call that sent last.
  int chunks_sent = 0;
  // The encoding of each RetrieveFile call as it arrived ("identity", "gzip").
  std::vector<std::string> retrieve_encodings;

  // `pred` runs with `mu` held, so it may read the state freely but must not lock `mu` itself.
  // Returns false if it still does not hold at the timeout.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, pred);
  }
  void Notify() { cv.notify_all(); }
};

class FakeAgentService final : public targetagentproto::UnimplementedTargetAgentServer {
 public:
  explicit FakeAgentService(std::shared_ptr<AgentState> st) : st_(std::move(st)) {}

  Error GetVersion(const Context&, const targetagentproto::Empty&, ::GetVersionResponse* resp) override {
    resp->set_version("1.26.0");
    return nullptr;
  }
  Error Shutdown(const Context&, const ::ShutdownRequest& req, targetagentproto::Empty*) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    ++st_->shutdowns;
    st_->last_shutdown_force = req.force();
    st_->cv.notify_all();
    return nullptr;
  }
  // Sends queued entries in order and sleeps while there are none; the call lasts until its
  // context ends or a send fails.
  Error StreamLogs(const targetagentproto::Empty&, targetagentproto::TargetAgent_StreamLogsServer& stream) override {
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      st_->log_stream_open = true;
      st_->cv.notify_all();
    }
    // The end of the call does not signal `cv` by itself; without this hook the wait below could
    // sleep on after a cancel. The callback holds its own reference to the state.
    auto remove = stream.context().AfterDone([st = st_] { st->Notify(); });
    for (;;) {
      ::LogEntry e;
      {
        std::unique_lock<std::mutex> lk(st_->mu);
        st_->cv.wait(lk, [&] { return !st_->logs.empty() || stream.context().Done(); });
        // Checked before the queue, so entries still waiting when the call ends stay in it.
        if (stream.context().Done()) break;
        e = st_->logs.front();
        st_->logs.pop_front();
      }
      // Sent with `mu` released, so a slow reader does not block tests or other handlers.
      if (Error err = stream.Send(e)) break;
    }
    remove();
    return nullptr;
  }
  Error RetrieveFile(const ::FileRequest& req, targetagentproto::TargetAgent_RetrieveFileServer& stream) override {
    std::string content;
    int fail_after, block_after;
    size_t chunk;
    const char* encoding = "?";
    grpc_compression_algorithm_name(
        grpc_call_test_only_get_compression_algorithm(rpc::ServerContextOf(stream.context())->c_call()), &encoding);
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      // Recorded before the lookup, so a request for a missing file leaves an entry too.
      st_->retrieve_encodings.push_back(encoding);
      auto it = st_->files.find(req.path());
      if (it == st_->files.end()) return rpc::NewStatus(grpc::StatusCode::NOT_FOUND, "no such file " + req.path());
      // A copy, so the sending below needs no lock and later changes to the state affect only
      // later calls.
      content = it->second;
      fail_after = st_->fail_after_chunks;
      block_after = st_->block_after_chunks;
      chunk = st_->chunk_size;
    }
    int sent = 0;
    // 200 KiB in 64 KiB steps gives four chunks, the last of 8 KiB. Empty content skips the loop
    // and the call ends well without a chunk.
    for (size_t off = 0; off < content.size(); off += chunk) {
      // `sent` is never negative, so the default of -1 matches neither this test nor the next.
      if (sent == fail_after) return rpc::NewStatus(grpc::StatusCode::INTERNAL, "disk on fire");
      if (sent == block_after) {
        auto remove = stream.context().AfterDone([st = st_] { st->Notify(); });
        {
          std::lock_guard<std::mutex> lk(st_->mu);
          // With a block point of 0 no chunk has recorded a count yet, so it is published here for
          // a waiting test.
          st_->chunks_sent = sent;
          st_->cv.notify_all();
        }
        std::unique_lock<std::mutex> lk(st_->mu);
        st_->cv.wait(lk, [&] { return stream.context().Done(); });
        lk.unlock();
        remove();
        return stream.context().Err();
      }
      ::FileContent c;
      c.set_content(content.substr(off, chunk));
      if (Error err = stream.Send(c)) return err;
      ++sent;
      std::lock_guard<std::mutex> lk(st_->mu);
      st_->chunks_sent = sent;
      st_->cv.notify_all();
    }
    // The loop ends before it can test a fault point equal to the number of chunks: a three-chunk
    // file with a fault after 3 is sent whole and then fails here. It also covers 0 with an empty
    // file.
    if (sent == fail_after) return rpc::NewStatus(grpc::StatusCode::INTERNAL, "disk on fire");
    return nullptr;
  }

 private:
  std::shared_ptr<AgentState> st_;
};

class FakeTetherService final : public tetherproto::UnimplementedTetherServer {
 public:
  explicit FakeTetherService(std::shared_ptr<AgentState> st) : st_(std::move(st)) {}
  // Handles one pulse per round until the client closes its side, an error occurs or "fail" mode
  // ends the call. Every way out passes the count of ended holds.
  Error Hold(tetherproto::Tether_HoldServer& stream) override {
    Error result;
    for (;;) {
      auto p = stream.Recv();
      if (!p.ok()) {
        // The client closing its side is the normal end and gives success; other receive errors
        // are returned.
        result = rpc::IsEndOfStream(p.error()) ? nullptr : p.error();
        break;
      }
      bool ack = false;
      bool fail = false;
      {
        std::lock_guard<std::mutex> lk(st_->mu);
        // Counted before the mode is looked at, so unanswered pulses and the one that fails are
        // included.
        ++st_->pulses;
        if (st_->tether_mode == "ack") ack = true;
        if (st_->tether_mode == "allowance" && st_->ack_allowance > 0) {
          --st_->ack_allowance;
          ack = true;
        }
        fail = st_->tether_mode == "fail";
        st_->cv.notify_all();
      }
      if (fail) {
        result = rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "tether went away");
        break;
      }
      if (ack) {
        if (Error err = stream.Send(::tether::PulseAck())) {
          result = err;
          break;
        }
      }
    }
    std::lock_guard<std::mutex> lk(st_->mu);
    ++st_->holds_ended;
    st_->cv.notify_all();
    return result;
  }

 private:
  std::shared_ptr<AgentState> st_;
};

// Serves both services on 127.0.0.1 at a free port; every call but none must
// carry the state's token (when it is not empty).
class TestAgent {
 public:
  TestAgent() : state(std::make_shared<AgentState>()) {
    rpc::ServerOptions opts;
    auto st = state;
    // Shared by the unary and the stream interceptor. It captures the state rather than the
    // TestAgent, and counts each refused call.
    auto authorized = [st](const Context& ctx) {
      std::string want;
      {
        std::lock_guard<std::mutex> lk(st->mu);
        want = st->token;
      }
      if (want.empty()) return true;
      const auto* md = rpc::IncomingMetadata(ctx);
      if (md) {
        // A call can carry several values under this key; one that matches is enough.
        auto range = md->equal_range("authorization");
        for (auto it = range.first; it != range.second; ++it)
          if (it->second == "Bearer " + want) return true;
      }
      std::lock_guard<std::mutex> lk(st->mu);
      ++st->unauthenticated;
      return false;
    };
    opts.unary.push_back([authorized](const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
                                      const rpc::UnaryServerInfo&, const rpc::UnaryHandler& handler) -> Error {
      if (!authorized(ctx)) return rpc::NewStatus(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid agent token");
      return handler(ctx, req, resp);
    });
    opts.stream.push_back([authorized](rpc::ServerStream& s, const rpc::StreamServerInfo&,
                                       const rpc::StreamHandler& handler) -> Error {
      if (!authorized(s.context()))
        return rpc::NewStatus(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid agent token");
      return handler(s);
    });
    opts.unary.push_back(message::ErrorHandlingServerInterceptor);
    opts.stream.push_back(message::ErrorHandlingServerStreamInterceptor);
    grpc::ServerBuilder b;
    // Port 0 lets the system choose; the number is written to `port` when the server starts, so it
    // is valid only after BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.SetMaxSendMessageSize(64 << 20);
    agent_service_ = targetagentproto::RegisterTargetAgentServer(b, std::make_shared<FakeAgentService>(state), opts);
    tether_service_ = tetherproto::RegisterTetherServer(b, std::make_shared<FakeTetherService>(state), opts);
    server_ = b.BuildAndStart();
  }
  ~TestAgent() { Stop(); }

  // Calls still running after one second are cancelled, which also wakes handlers waiting on their
  // context. Clearing `server_` makes a second call do nothing, so a test may stop the agent
  // before the destructor does.
  void Stop() {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
      server_.reset();
    }
  }

  int port = 0;
  std::shared_ptr<AgentState> state;

 private:
  // The gRPC builder does not own the services it is given, so they are kept here and declared
  // before `server_`, which is then destroyed first.
  std::unique_ptr<grpc::Service> agent_service_;
  std::unique_ptr<grpc::Service> tether_service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace lumetra::agent::testing
