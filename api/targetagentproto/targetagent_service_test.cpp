// The TargetAgent stubs, typed streams and dispatch through a real server on
// loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "api/healthproto/generic_call_testing.h"
#include "api/healthproto/health_service.h"
#include "api/targetagentproto/targetagent_service.h"
#include "api/tetherproto/tether_service.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::targetagentproto {
namespace {

namespace fs = std::filesystem;

struct Loopback {
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<TargetAgentClient> client;

  explicit Loopback(std::shared_ptr<TargetAgentServer> impl, rpc::ServerOptions opts = {}) {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service = RegisterTargetAgentServer(b, std::move(impl), std::move(opts));
    server = b.BuildAndStart();
    client = std::make_unique<TargetAgentClient>(std::make_shared<rpc::ClientConn>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())));
  }
  ~Loopback() { server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }
};

std::shared_ptr<const rpc::StatusError> StatusOf(const Error& err) { return rpc::StatusOf(err); }

TEST(TargetAgentService, EveryMethodOfTheBareServerIsUnimplemented) {
  Loopback lb(std::make_shared<UnimplementedTargetAgentServer>());
  const auto bg = Context::Background();
  const TargetAgentClient& c = *lb.client;
  std::vector<std::pair<std::string, std::function<Error()>>> calls;
#define LUMETRA_UNARY_CASE(Method, Req, Resp) \
  calls.emplace_back(#Method, [&] { return c.Method(bg, Req()).error(); });
  LUMETRA_TARGETAGENT_UNARY_METHODS(LUMETRA_UNARY_CASE)
#undef LUMETRA_UNARY_CASE
  // A stream sends nothing: its first receive is the status.
#define LUMETRA_STREAM_CASE(Method, Req, Resp)       \
  calls.emplace_back(#Method, [&]() -> Error {       \
    auto s = c.Method(bg, Req());                    \
    if (!s.ok()) return s.error();                   \
    auto first = (*s)->Recv();                       \
    if (first.ok()) return errors::New("a message"); \
    return first.error();                            \
  });
  LUMETRA_TARGETAGENT_SERVER_STREAMS(LUMETRA_STREAM_CASE)
#undef LUMETRA_STREAM_CASE
  calls.emplace_back("StoreFile", [&]() -> Error {
    auto s = c.StoreFile(bg);
    if (!s.ok()) return s.error();
    return (*s)->CloseAndRecv().error();
  });
  ASSERT_EQ(calls.size(), 27u);
  for (const auto& [method, call] : calls) {
    SCOPED_TRACE(method);
    auto st = StatusOf(call());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st->Message(), "method " + method + " not implemented");
  }
}

// Files of a temporary directory, a catalogue failure and a record of the
// stream kinds the interceptors saw.
class FileServer final : public UnimplementedTargetAgentServer {
 public:
  Error RetrieveFile(const ::FileRequest& req, TargetAgent_RetrieveFileServer& stream) override {
    std::ifstream in(req.path(), std::ios::binary);
    if (!in) return errors::New("open " + req.path() + ": no such file or directory");
    char buf[4];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      ::FileContent chunk;
      chunk.set_content(std::string(buf, static_cast<size_t>(in.gcount())));
      if (Error err = stream.Send(chunk)) return err;
    }
    return nullptr;
  }

  Error StoreFile(TargetAgent_StoreFileServer& stream) override {
    auto first = stream.Recv();
    if (!first.ok()) return first.error();
    if (!first->has_open()) return errors::New("first message must be OpenFileRequest");
    std::ofstream out(first->open().path(), std::ios::binary | (first->open().append() ? std::ios::app : std::ios::trunc));
    for (;;) {
      auto item = stream.Recv();
      if (!item.ok()) {
        if (!rpc::IsEndOfStream(item.error())) return item.error();
        break;
      }
      if (!item->has_content()) return errors::New("unexpected StoreRequest item, expected Content");
      out << item->content();
    }
    out.close();
    return stream.SendAndClose(Empty());
  }

  Error Mkdir(const Context&, const ::MkdirRequest& req, Empty*) override {
    return message::WithMetadata(message::New("agent.fsutil.MKDIR_FAILED"), {{"path", req.path()}});
  }
};

struct Dir {
  fs::path path = fs::temp_directory_path() / ("targetagent-test-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  Dir() { fs::create_directories(path); }
  ~Dir() { fs::remove_all(path); }
};

rpc::ServerOptions CatalogueOptions(std::vector<rpc::StreamServerInfo>* seen) {
  rpc::ServerOptions opts;
  opts.unary = {message::ErrorHandlingServerInterceptor};
  opts.stream = {[seen](rpc::ServerStream& s, const rpc::StreamServerInfo& info, const rpc::StreamHandler& next) {
                   seen->push_back(info);
                   return next(s);
                 },
                 message::ErrorHandlingServerStreamInterceptor};
  return opts;
}

// A file server on a loopback beside the files "empty" and "ten"; `seen`
// gets the stream calls it serves.
struct Retrieval {
  Dir dir;
  std::vector<rpc::StreamServerInfo> seen;
  Loopback lb{std::make_shared<FileServer>(), CatalogueOptions(&seen)};
  Retrieval() {
    std::ofstream(dir.path / "empty").close();
    std::ofstream(dir.path / "ten") << "0123456789";
  }
};

TEST(TargetAgentService, RetrieveFileStreamsPiecesAndAnEmptyFileGivesNoMessage) {
  Retrieval f;
  auto& [dir, seen, lb] = f;

  ::FileRequest req;
  req.set_path((dir.path / "empty").string());
  auto s = lb.client->RetrieveFile(Context::Background(), req);
  ASSERT_TRUE(s.ok());
  auto first = (*s)->Recv();
  EXPECT_TRUE(rpc::IsEndOfStream(first.error())) << errors::TextOf(first.error());

  req.set_path((dir.path / "ten").string());
  auto t = lb.client->RetrieveFile(Context::Background(), req);
  ASSERT_TRUE(t.ok());
  std::string got;
  int pieces = 0;
  for (;;) {
    auto m = (*t)->Recv();
    if (!m.ok()) {
      EXPECT_TRUE(rpc::IsEndOfStream(m.error()));
      break;
    }
    got += m->content();
    ++pieces;
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(pieces, 3);

  req.set_path((dir.path / "missing").string());
  auto u = lb.client->RetrieveFile(Context::Background(), req);
  ASSERT_TRUE(u.ok());
  auto st = StatusOf((*u)->Recv().error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code(), grpc::StatusCode::UNKNOWN);

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].full_method, "/TargetAgent/RetrieveFile");
  EXPECT_TRUE(seen[0].is_server_stream);
  EXPECT_FALSE(seen[0].is_client_stream);
}

// The bytes of `msg` cut at `cuts` into slices of their own.
grpc::ByteBuffer Buffer(const std::string& msg, std::vector<size_t> cuts = {}) {
  std::vector<grpc::Slice> slices;
  size_t at = 0;
  cuts.push_back(msg.size());
  for (size_t cut : cuts) {
    slices.emplace_back(msg.substr(at, cut - at));
    at = cut;
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string Joined(const std::vector<grpc::Slice>& slices) {
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

std::string Chunk(const std::string& content) {
  ::FileContent c;
  c.set_content(content);
  return c.SerializeAsString();
}

TEST(FileContentSlices, TakesTheContentOfEveryLayout) {
  const std::string big(300, 'x');  // a two-byte length
  std::string second = Chunk("old") + Chunk("new");
  // Field 2 as a varint, which this FileContent does not know.
  const std::string with_unknown = Chunk("payload") + std::string("\x10\x05", 2);
  struct Case {
    std::string name;
    std::string msg;
    std::vector<size_t> cuts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty message", "", {}, ""},
      {"empty content field", std::string("\x0a\x00", 2), {}, ""},
      {"one slice", Chunk("abc"), {}, "abc"},
      {"key alone in the first slice", Chunk(big), {1}, big},
      {"length across slices", Chunk(big), {2}, big},
      {"content across several slices", Chunk(big), {3, 100, 299}, big},
      {"field twice: the last one counts", second, {}, "new"},
      {"an unknown field after the content", with_unknown, {4}, "payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<grpc::Slice> out{grpc::Slice(std::string("stale"))};
    ASSERT_EQ(FileContentSlices(Buffer(c.msg, c.cuts), &out), nullptr);
    EXPECT_EQ(Joined(out), c.want);
    if (c.want.empty()) {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(FileContentSlices, RefusesBytesThatAreNoChunk) {
  const std::string cut = Chunk(std::string(300, 'y')).substr(0, 200);
  struct Case {
    std::string name;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"length past the end", cut},
      {"key without a length", std::string("\x0a", 1)},
      {"length that never ends", std::string("\x0a\xff\xff\xff\xff\xff\xff\x01", 8)},
      {"wrong wire type", std::string("\x0b\x01\x02", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<grpc::Slice> out;
    auto st = StatusOf(FileContentSlices(Buffer(c.msg, {1}), &out));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st->Message(), "cannot parse a received chunk as FileContent");
  }
}

TEST(TargetAgentService, RetrieveFileBytesCarriesTheChunksAsReceived) {
  Retrieval f;
  auto& [dir, seen, lb] = f;
  ::FileRequest req;

  req.set_path((dir.path / "empty").string());
  auto e = lb.client->RetrieveFileBytes(Context::Background(), req);
  ASSERT_TRUE(e.ok());
  grpc::ByteBuffer buf;
  EXPECT_TRUE(rpc::IsEndOfStream((*e)->RecvBytes(&buf)));

  req.set_path((dir.path / "ten").string());
  auto t = lb.client->RetrieveFileBytes(Context::Background(), req);
  ASSERT_TRUE(t.ok());
  std::vector<std::string> pieces;
  for (;;) {
    Error err = (*t)->RecvBytes(&buf);
    if (err) {
      EXPECT_TRUE(rpc::IsEndOfStream(err)) << errors::TextOf(err);
      break;
    }
    std::vector<grpc::Slice> content;
    ASSERT_EQ(FileContentSlices(buf, &content), nullptr);
    pieces.push_back(Joined(content));
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"0123", "4567", "89"}));
  // After the end the stream keeps answering the end.
  EXPECT_TRUE(rpc::IsEndOfStream((*t)->RecvBytes(&buf)));

  // The messages parse as on the typed stream.
  auto p = lb.client->RetrieveFileBytes(Context::Background(), req);
  ASSERT_TRUE(p.ok());
  ::FileContent first;
  ASSERT_EQ((*p)->RecvMsg(&first), nullptr);
  EXPECT_EQ(first.content(), "0123");
  ::FileContent second;
  ASSERT_EQ((*p)->RecvMsg(&second), nullptr);
  EXPECT_EQ(second.content(), "4567");

  req.set_path((dir.path / "missing").string());
  auto u = lb.client->RetrieveFileBytes(Context::Background(), req);
  ASSERT_TRUE(u.ok());
  auto st = StatusOf((*u)->RecvBytes(&buf));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(st->Message().find("no such file or directory"), std::string::npos) << st->Message();

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].full_method, "/TargetAgent/RetrieveFile");
  EXPECT_TRUE(seen[0].is_server_stream);
}

TEST(TargetAgentService, StoreFileConversation) {
  Dir dir;
  std::vector<rpc::StreamServerInfo> seen;
  Loopback lb(std::make_shared<FileServer>(), CatalogueOptions(&seen));
  auto open = [](const fs::path& p, bool append) {
    ::StoreRequest r;
    r.mutable_open()->set_path(p.string());
    r.mutable_open()->set_append(append);
    return r;
  };
  auto content = [](const std::string& bytes) {
    ::StoreRequest r;
    r.set_content(bytes);
    return r;
  };

  // The open item alone: Empty, and an empty file.
  auto s = lb.client->StoreFile(Context::Background());
  ASSERT_TRUE(s.ok());
  ASSERT_EQ((*s)->Send(open(dir.path / "a", false)), nullptr);
  auto answer = (*s)->CloseAndRecv();
  ASSERT_TRUE(answer.ok()) << errors::TextOf(answer.error());
  ASSERT_TRUE(fs::exists(dir.path / "a"));
  EXPECT_EQ(fs::file_size(dir.path / "a"), 0u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().full_method, "/TargetAgent/StoreFile");
  EXPECT_TRUE(seen.back().is_client_stream);
  EXPECT_FALSE(seen.back().is_server_stream);

  // Content in pieces, then appended.
  for (bool append : {false, true}) {
    auto w = lb.client->StoreFile(Context::Background());
    ASSERT_TRUE(w.ok());
    ASSERT_EQ((*w)->Send(open(dir.path / "b", append)), nullptr);
    ASSERT_EQ((*w)->Send(content("he")), nullptr);
    ASSERT_EQ((*w)->Send(content("llo")), nullptr);
    ASSERT_TRUE((*w)->CloseAndRecv().ok());
  }
  std::ifstream in(dir.path / "b");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "hellohello");

  // Content first: refused, nothing written.
  auto bad = lb.client->StoreFile(Context::Background());
  ASSERT_TRUE(bad.ok());
  ASSERT_EQ((*bad)->Send(content("x")), nullptr);
  auto refused = (*bad)->CloseAndRecv();
  auto st = StatusOf(refused.error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st->Message(), "first message must be OpenFileRequest");
}

TEST(TargetAgentService, CatalogueMessageTravelsAsFailedPrecondition) {
  std::vector<rpc::StreamServerInfo> seen;
  Loopback lb(std::make_shared<FileServer>(), CatalogueOptions(&seen));
  ::MkdirRequest req;
  req.set_path("/x/y");
  auto r = lb.client->Mkdir(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  auto st = StatusOf(r.error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_FALSE(st->Details().empty());
  auto rebuilt = message::IsMessage(message::FromGRPCStatus(r.error()));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->Code(), "agent.fsutil.MKDIR_FAILED");
  EXPECT_EQ(rebuilt->GetMetadata().at("path"), "/x/y");
}

// Starts "ok" as pid 4242 and fails every other command with a catalogue
// message.
class StartingServer final : public UnimplementedTargetAgentServer {
 public:
  Error StartProcess(const Context&, const ::StartProcessRequest& req, ::StartProcessResponse* resp) override {
    if (req.command_size() == 1 && req.command(0) == "ok") {
      resp->set_pid(4242);
      return nullptr;
    }
    return message::WithMetadata(message::New("agent.fsutil.MKDIR_FAILED"), {{"path", req.command(0)}});
  }
};

TEST(TargetAgentService, OnlyAStartLooksForItsReplyWithoutSleepingByDefault) {
  EXPECT_EQ(DefaultReplySpin("StartProcess"), kStartProcessReplySpin);
  EXPECT_GT(kStartProcessReplySpin, std::chrono::microseconds::zero());
  for (const char* other : {"WaitProcess", "ExecCommand", "ReleaseProcessHandles", "Startprocess", ""}) {
    EXPECT_EQ(DefaultReplySpin(other), std::chrono::microseconds::zero()) << other;
  }
}

// A start's reply and its failure reach the caller the same by default
// (spinning) as with the spin switched off.
TEST(TargetAgentService, AStartsAnswerIsTheSameWhetherItsCallerSpinsOrWaits) {
  std::vector<rpc::StreamServerInfo> seen;
  Loopback lb(std::make_shared<StartingServer>(), CatalogueOptions(&seen));
  rpc::CallOptions waiting;
  waiting.reply_spin = std::chrono::microseconds::zero();
  for (const rpc::CallOptions& opts : {rpc::CallOptions{}, waiting}) {
    SCOPED_TRACE(opts.reply_spin ? "waiting" : "by default");
    ::StartProcessRequest ok;
    ok.add_command("ok");
    auto started = lb.client->StartProcess(Context::Background(), ok, opts);
    ASSERT_TRUE(started.ok()) << errors::TextOf(started.error());
    EXPECT_EQ(started->pid(), 4242);

    ::StartProcessRequest missing;
    missing.add_command("/no/such/program");
    auto failed = lb.client->StartProcess(Context::Background(), missing, opts);
    ASSERT_FALSE(failed.ok());
    auto st = StatusOf(failed.error());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Code(), grpc::StatusCode::FAILED_PRECONDITION);
    auto rebuilt = message::IsMessage(message::FromGRPCStatus(failed.error()));
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->Code(), "agent.fsutil.MKDIR_FAILED");
    EXPECT_EQ(rebuilt->GetMetadata().at("path"), "/no/such/program");
  }
}

// Counts the RetrieveFile calls that reach the implementation.
class CountingServer final : public UnimplementedTargetAgentServer {
 public:
  std::atomic<int> retrieves{0};
  Error RetrieveFile(const ::FileRequest&, TargetAgent_RetrieveFileServer&) override {
    ++retrieves;
    return nullptr;
  }
};

class ServingHealth final : public healthproto::UnimplementedHealthServer {
 public:
  Error Check(const Context&, const healthproto::HealthCheckRequest&, healthproto::HealthCheckResponse* r) override {
    r->set_status(healthproto::HealthCheckResponse::SERVING);
    return nullptr;
  }
};

TEST(TargetAgentService, OneServerCarriesTheThreeServicesAndUndecodableRequestsStopEarly) {
  auto impl = std::make_shared<CountingServer>();
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto agent = RegisterTargetAgentServer(b, impl);
  auto tether = tetherproto::RegisterTetherServer(b, std::make_shared<tetherproto::UnimplementedTetherServer>());
  auto health = healthproto::RegisterHealthServer(b, std::make_shared<ServingHealth>());
  auto server = b.BuildAndStart();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto conn = std::make_shared<rpc::ClientConn>(channel);

  auto checked = healthproto::HealthClient(conn).Check(Context::Background(), {});
  ASSERT_TRUE(checked.ok()) << errors::TextOf(checked.error());
  EXPECT_EQ(checked->status(), healthproto::HealthCheckResponse::SERVING);
  auto hold = tetherproto::TetherClient(conn).Hold(Context::Background());
  ASSERT_TRUE(hold.ok());
  auto hold_st = StatusOf((*hold)->Recv().error());
  ASSERT_TRUE(hold_st);
  EXPECT_EQ(hold_st->Message(), "method Hold not implemented");
  auto version = TargetAgentClient(conn).GetVersion(Context::Background(), {});
  EXPECT_EQ(StatusOf(version.error())->Message(), "method GetVersion not implemented");

  // A FileRequest whose path is not UTF-8 cannot be decoded: the call ends
  // before the implementation runs.
  grpc::Status st = healthproto::testing::RawUnaryCall(channel, "/TargetAgent/RetrieveFile", std::string("\x0a\x02\xff\xfe", 4));
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(impl->retrieves.load(), 0);

  ::FileRequest good;
  good.set_path("/x");
  auto s = TargetAgentClient(conn).RetrieveFile(Context::Background(), good);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(rpc::IsEndOfStream((*s)->Recv().error()));
  EXPECT_EQ(impl->retrieves.load(), 1);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

}  // namespace
}  // namespace lumetra::targetagentproto
