// Catalogue messages through a real server and client on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include <grpcpp/generic/generic_stub.h>

#include "api/quarvproto/quarv_service.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/grpcmsg/statusbound.h"

namespace lumetra::message {
namespace {

using quarvproto::QuarvClient;

// Handlers whose answers each test sets.
class TestServer final : public quarvproto::UnimplementedQuarvServer {
 public:
  // Both are plain functions without a lock, while handlers run on the server's threads, so a test
  // sets them only when no call is in progress. An empty version means success; an empty query
  // falls back to the unimplemented base.
  std::function<Error(const Context&)> version;
  std::function<Error(const quarv::QueryRequest&, quarvproto::QueryServer&)> query;
  // Counted on the server's threads and read on the test's, hence atomic.
  std::atomic<int> calls{0};

  Error GetVersion(const Context& ctx, const google::protobuf::Empty&, quarv::ServiceVersion* resp) override {
    ++calls;
    // The response is filled before the error is decided, so a failing call has a filled response
    // too.
    resp->set_version("1.2.3");
    return version ? version(ctx) : nullptr;
  }
  Error Query(const quarv::QueryRequest& req, quarvproto::QueryServer& stream) override {
    ++calls;
    return query ? query(req, stream) : quarvproto::UnimplementedQuarvServer::Query(req, stream);
  }
};

// A server on a free local port with clients for it. The order of the members matters: they are
// destroyed from last to first, so the channel and the server go before the service, and the
// service before the handlers it was registered with. gRPC requires a registered service to
// outlive its server.
struct Loopback {
  std::shared_ptr<TestServer> impl = std::make_shared<TestServer>();
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;

  explicit Loopback(rpc::ServerOptions opts = DefaultOptions()) {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose a free port, so tests can run side by side. The number is
    // written to port only by BuildAndStart, which is why the channel is created after it.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service = quarvproto::RegisterQuarvServer(b, impl, std::move(opts));
    server = b.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  // Calls still running get two seconds to finish and are then cancelled, so a handler waiting on
  // its context does not hold up the end of a test for long.
  ~Loopback() { server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

  static rpc::ServerOptions DefaultOptions() {
    // The first interceptor is the outermost. Recovery therefore also covers whatever is thrown
    // inside the error handling.
    return {{rpc::RecoveryUnaryServerInterceptor(), ErrorHandlingServerInterceptor},
            {rpc::RecoveryStreamServerInterceptor(), ErrorHandlingServerStreamInterceptor}};
  }
  // A client that rebuilds errors, as every client of the system does.
  QuarvClient Client() const {
    // Both client interceptors are needed: one rebuilds the errors of unary calls, the other wraps
    // each opened stream so that its send and receive errors are rebuilt.
    return QuarvClient(std::make_shared<rpc::ClientConn>(
        channel, std::vector<rpc::UnaryClientInterceptor>{ErrorHandlingClientInterceptor},
        std::vector<rpc::StreamClientInterceptor>{ErrorHandlingClientStreamInterceptor}));
  }
  // A client with no interceptors: what is on the wire.
  QuarvClient RawClient() const { return QuarvClient(std::make_shared<rpc::ClientConn>(channel)); }
};

Context Bg() { return Context::Background(); }

TEST(Wire, CatalogueMessageArrivesIntact) {
  Loopback lb;
  Message sent = WithCause(WithMetadata(New("engine.run.DOES_NOT_EXIST"), {{"runID", "abc"}, {"path", "/x"}}),
                           errors::New("disk gone"));
  lb.impl->version = [&](const Context&) { return sent; };

  auto r = lb.Client().GetVersion(Bg(), {});
  ASSERT_FALSE(r.ok());
  // The cast needs the received error itself to be the message, not just to hold one somewhere
  // below.
  Message m = std::dynamic_pointer_cast<const MessageImpl>(r.error());
  ASSERT_TRUE(m) << errors::TextOf(r.error());
  EXPECT_EQ(m->Code(), "engine.run.DOES_NOT_EXIST");
  EXPECT_EQ(m->GetMetadata(), (Metadata{{"runID", "abc"}, {"path", "/x"}}));
  EXPECT_EQ(m->Locale(), "en-US");
  EXPECT_EQ(m->GRPCCode(), "FailedPrecondition");
  EXPECT_EQ(m->GRPCMessage(), "engine.run.DOES_NOT_EXIST: disk gone");
  ASSERT_TRUE(m->Unwrap());
  EXPECT_EQ(m->Unwrap()->Text(), "disk gone");
  EXPECT_FALSE(IsMessage(m->Unwrap()->Causes().empty() ? nullptr : m->Unwrap()->Causes()[0]));
  EXPECT_EQ(m->Text(), sent->Text());
}

TEST(Wire, DetailsOnTheWireInOrder) {
  Loopback lb;
  lb.impl->version = [](const Context&) {
    // The cause is a message as well, so the chain on the wire must carry two message nodes, one
    // inside the other.
    return WithCause(WithMetadata(New("engine.run.BUSY"), {{"runID", "r1"}}), New("engine.common.USER_CANCELED"));
  };
  // Straight through the generated stub: nothing of ours reads the status.
  auto stub = quarv::Quarv::NewStub(lb.channel);
  grpc::ClientContext cc;
  quarv::ServiceVersion resp;
  grpc::Status st = stub->GetVersion(&cc, google::protobuf::Empty(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "engine.run.BUSY: engine.common.USER_CANCELED");

  // The trailer the framework carries the details in.
  auto trailers = cc.GetServerTrailingMetadata();
  auto it = trailers.find("grpc-status-details-bin");
  ASSERT_NE(it, trailers.end());
  google::rpc::Status decoded;
  // The trailer's value is a view of binary data that may hold zero bytes and has no terminator,
  // so its size is passed along.
  ASSERT_TRUE(decoded.ParseFromArray(it->second.data(), static_cast<int>(it->second.size())));
  EXPECT_EQ(decoded.code(), 9);
  ASSERT_EQ(decoded.details_size(), 3);
  EXPECT_EQ(decoded.details(0).type_url(), "type.googleapis.com/google.rpc.ErrorInfo");
  EXPECT_EQ(decoded.details(1).type_url(), "type.googleapis.com/google.rpc.LocalizedMessage");
  EXPECT_EQ(decoded.details(2).type_url(), "type.googleapis.com/google.protobuf.Any");

  google::rpc::ErrorInfo info;
  // The type was checked by its URL above, so the bytes are parsed directly, layer by layer:
  // detail, inner Any, chain.
  ASSERT_TRUE(info.ParseFromString(decoded.details(0).value()));
  EXPECT_EQ(info.domain(), "engine.run");
  EXPECT_EQ(info.reason(), "BUSY");
  EXPECT_EQ(info.metadata().at("runID"), "r1");
  google::rpc::LocalizedMessage lm;
  ASSERT_TRUE(lm.ParseFromString(decoded.details(1).value()));
  EXPECT_EQ(lm.locale(), "en-US");
  EXPECT_TRUE(lm.message().empty());
  google::protobuf::Any inner;
  ASSERT_TRUE(inner.ParseFromString(decoded.details(2).value()));
  EXPECT_EQ(inner.type_url(), "type.googleapis.com/quarv.ErrorChain");
  quarv::ErrorChain chain;
  ASSERT_TRUE(chain.ParseFromString(inner.value()));
  EXPECT_EQ(chain.root().message().code(), "engine.run.BUSY");
  ASSERT_EQ(chain.root().children_size(), 1);
  EXPECT_EQ(chain.root().children(0).message().code(), "engine.common.USER_CANCELED");

  // The status's own copy of the details is the same.
  google::rpc::Status from_status;
  // The library hands out the same bytes through the status, so a receiver may read them from
  // either place.
  ASSERT_TRUE(from_status.ParseFromString(st.error_details()));
  EXPECT_EQ(from_status.details_size(), 3);
}

TEST(Wire, MessageCausedByMessageAndJoinedCauses) {
  Loopback lb;
  auto client = lb.Client();

  // The handler is replaced between two calls on the same client; the first call has returned by
  // the time the second is set.
  lb.impl->version = [](const Context&) { return Wrap("engine.run.BUSY", New("engine.common.USER_CANCELED")); };
  auto r1 = client.GetVersion(Bg(), {});
  Message outer = IsMessage(r1.error());
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->Code(), "engine.run.BUSY");
  Message inner = std::dynamic_pointer_cast<const MessageImpl>(outer->Unwrap());
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Code(), "engine.common.USER_CANCELED");

  lb.impl->version = [](const Context&) {
    return Join("engine.run.BUSY", {errors::New("first"), New("engine.run.DOES_NOT_EXIST")});
  };
  auto r2 = client.GetVersion(Bg(), {});
  Message joined_parent = IsMessage(r2.error());
  ASSERT_TRUE(joined_parent);
  // The cause keeps the joined text and wraps the two rebuilt errors, in order.
  Error cause = joined_parent->Unwrap();
  ASSERT_TRUE(cause);
  // The joined error's text is its parts' texts, one per line. The node has that text and two
  // children, so it is rebuilt as a plain error with the text around a new joined error.
  EXPECT_EQ(cause->Text(), "first\nengine.run.DOES_NOT_EXIST");
  ASSERT_EQ(cause->Causes().size(), 1u);
  // This makes one level more than on the sending side: the cause, its single child, and only then
  // the two parts. Code that looks for the parts must go down through Causes rather than expect
  // them directly below the message.
  auto parts = cause->Causes()[0]->Causes();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->Text(), "first");
  EXPECT_FALSE(IsMessage(parts[0]));
  ASSERT_TRUE(IsMessage(parts[1]));
  EXPECT_EQ(IsMessage(parts[1])->Code(), "engine.run.DOES_NOT_EXIST");
}

TEST(Wire, PlainErrorsAndWrappedMessages) {
  Loopback lb;
  // A plain error leaves as UNKNOWN with its text and comes back as a plain
  // error with the same text.
  lb.impl->version = [](const Context&) { return errors::New("plain failure"); };
  // The raw client shows the status as it left the server, before anything on the client side
  // rebuilds it.
  auto raw = lb.RawClient().GetVersion(Bg(), {});
  auto st = rpc::StatusOf(raw.error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st->Message(), "plain failure");
  auto rebuilt = lb.Client().GetVersion(Bg(), {});
  // The texts are equal, with no "rpc error" prefix: an UNKNOWN status without details is read
  // back as the plain error it came from.
  EXPECT_EQ(rebuilt.error()->Text(), "plain failure");
  EXPECT_FALSE(IsMessage(rebuilt.error()));

  // A plain error around a message answers with the message alone.
  lb.impl->version = [](const Context&) { return errors::Wrap("lost context", New("engine.run.BUSY")); };
  auto wrapped = lb.RawClient().GetVersion(Bg(), {});
  auto wst = rpc::StatusOf(wrapped.error());
  ASSERT_TRUE(wst);
  EXPECT_EQ(wst->Code(), grpc::StatusCode::FAILED_PRECONDITION);
  // "lost context" is gone, as only the first message in the tree is turned into a status.
  EXPECT_EQ(wst->Message(), "engine.run.BUSY");
}

TEST(Wire, SuccessfulResponseUnchanged) {
  Loopback lb;
  auto r = lb.Client().GetVersion(Bg(), {});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  // The version set by the handler arrives, so the interceptors on both sides leave a successful
  // answer alone.
  EXPECT_EQ(r->version(), "1.2.3");
}

TEST(Wire, ExceptionInHandlerIsRecoveredAndServerGoesOn) {
  // The same result is expected with and without the recovery interceptor, so an exception must
  // not end the server even where nobody installed one.
  for (bool with_recovery : {true, false}) {
    SCOPED_TRACE(with_recovery ? "recovery interceptor" : "last-resort recovery");
    rpc::ServerOptions opts = Loopback::DefaultOptions();
    // Recovery is the first entry of the defaults; erasing it leaves only the error handling,
    // which must let the exception through to the layer below.
    if (!with_recovery) opts.unary.erase(opts.unary.begin());
    Loopback lb(opts);
    lb.impl->version = [](const Context&) -> Error { throw std::runtime_error("boom"); };
    auto r = lb.RawClient().GetVersion(Bg(), {});
    auto st = rpc::StatusOf(r.error());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st->Message(), "panic recovered: boom");
    // With the handler empty again, the next call must succeed on the same server, which shows
    // that it outlived the exception.
    lb.impl->version = nullptr;
    EXPECT_TRUE(lb.Client().GetVersion(Bg(), {}).ok());
  }
}

TEST(Wire, UnimplementedMethods) {
  Loopback lb;
  // TestServer does not override this method, so the answer comes from the base class.
  auto r = lb.RawClient().GetTelemetrySpecification(Bg(), {});
  auto st = rpc::StatusOf(r.error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st->Message(), "method GetTelemetrySpecification not implemented");

  // Opening the stream succeeds even though the method does not exist on the server: the status of
  // a stream arrives only with the first receive.
  auto reader = lb.RawClient().Query(Bg(), {});
  ASSERT_TRUE(reader.ok());
  auto first = (*reader)->Recv();
  auto qst = rpc::StatusOf(first.error());
  ASSERT_TRUE(qst);
  EXPECT_EQ(qst->Code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(qst->Message(), "method Query not implemented");
}

TEST(Wire, UnimplementedServiceBaseUsesTheSameTexts) {
  quarvproto::UnimplementedQuarvService svc;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // The service is registered directly, without the handler adapter and its interceptors. Its base
  // class must give the same text as the one the adapter uses.
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  auto stub = quarv::Quarv::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext cc;
  quarv::MCPClientListing out;
  grpc::Status st = stub->ListMCPClients(&cc, google::protobuf::Empty(), &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method ListMCPClients not implemented");
  server->Shutdown();
}

TEST(Wire, StreamEndsUnchangedOrWithRebuiltMessage) {
  Loopback lb;
  // Sends one response that echoes the query, then ends the stream: with a message for the query
  // "fail", normally for any other. The client thus sees a good response before either ending.
  lb.impl->query = [](const quarv::QueryRequest& req, quarvproto::QueryServer& w) -> Error {
    quarv::QueryResponse r;
    r.mutable_description()->set_command(req.query_sql());
    // When sending fails the client can no longer be served, and the handler ends with the error
    // it got.
    if (Error err = w.Send(r)) return err;
    if (req.query_sql() == "fail") return WithMetadata(New("engine.run.BUSY"), {{"runID", "q"}});
    return nullptr;
  };
  auto client = lb.Client();

  quarv::QueryRequest ok_req;
  ok_req.set_query_sql("select 1");
  auto reader = client.Query(Bg(), ok_req);
  ASSERT_TRUE(reader.ok());
  auto first = (*reader)->Recv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->description().command(), "select 1");
  auto end = (*reader)->Recv();
  // The normal end of a stream is reported as an error too. It must pass through the wrapping
  // stream unchanged, or a reading loop could not tell the end from a failure.
  EXPECT_TRUE(rpc::IsEndOfStream(end.error())) << errors::TextOf(end.error());
  EXPECT_FALSE(IsMessage(end.error()));

  quarv::QueryRequest bad_req;
  bad_req.set_query_sql("fail");
  auto failing = client.Query(Bg(), bad_req);
  ASSERT_TRUE(failing.ok());
  ASSERT_TRUE((*failing)->Recv().ok());
  // The message arrives on the second receive, since the response sent before it must be read
  // first. It is rebuilt by the stream wrapper and not by the opening interceptor, which had
  // already succeeded.
  auto err = (*failing)->Recv();
  Message m = IsMessage(err.error());
  ASSERT_TRUE(m) << errors::TextOf(err.error());
  EXPECT_EQ(m->Code(), "engine.run.BUSY");
  EXPECT_EQ(m->GetMetadata().at("runID"), "q");
}

TEST(Wire, DeadlineWithoutDetails) {
  Loopback lb;
  std::atomic<bool> server_saw_end{false};
  lb.impl->version = [&](const Context& ctx) -> Error {
    // The wait must end early when the call's context does. The client gives up after 150 ms and
    // the loop below looks for about 2 s, so a handler that slept its full 5 s would fail the
    // test.
    ctx.WaitFor(std::chrono::seconds(5));
    server_saw_end = ctx.Done();
    return ctx.Err();
  };
  auto [ctx, cancel] = Context::WithTimeout(Bg(), std::chrono::milliseconds(150));
  auto r = lb.Client().GetVersion(ctx, {});
  cancel();
  auto rebuilt = std::dynamic_pointer_cast<const ReconstructedPlainError>(r.error());
  ASSERT_TRUE(rebuilt) << errors::TextOf(r.error());
  // The client made this status itself when the time ran out, so it has no details. It stays
  // behind the rebuilt error, where its code can be read.
  auto st = rpc::StatusOf(rebuilt->Unwrap());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(rebuilt->Text(), st->Message());
  // The client returns at its own deadline without waiting for the handler, so the flag may be set
  // a little later. It is polled for up to 100 times 20 ms, about 2 s.
  for (int i = 0; i < 100 && !server_saw_end; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(server_saw_end);
}

TEST(Wire, ClientCancellationReachesHandlerAndReadsAsCancellation) {
  Loopback lb;
  // Set on the server's thread and read on two others. The first says that the handler has
  // started, the second that it saw its context end.
  std::atomic<bool> entered{false}, server_cancelled{false};
  lb.impl->version = [&](const Context& ctx) -> Error {
    entered = true;
    ctx.WaitFor(std::chrono::seconds(5));
    server_cancelled = ctx.Done();
    return ctx.Err();
  };
  auto [ctx, cancel] = Context::WithCancel(Bg());
  // cancel is copied into the lambda by name, because C++17 does not allow a structured binding to
  // be captured directly.
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the handler makes sure that a running call is cancelled and not one that never
    // reached the server. After 250 times 10 ms, about 2.5 s, it cancels anyway, so the test
    // cannot hang here.
    for (int i = 0; i < 250 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto r = lb.Client().GetVersion(ctx, {});
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  // The chain is complete here: the client's cancellation becomes a CANCELLED status, the rebuilt
  // error reports its code, and that is read as the user's cancellation.
  Message c = CancellationError(nullptr, r.error());
  ASSERT_TRUE(c) << errors::TextOf(r.error());
  EXPECT_EQ(c->Code(), "engine.common.USER_CANCELED");
  for (int i = 0; i < 100 && !server_cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(server_cancelled);
}

TEST(Wire, MalformedStatusDetailsDoNotBreakTheClient) {
  Loopback lb;
  lb.impl->version = [](const Context&) -> Error {
    return std::make_shared<rpc::StatusError>(grpc::StatusCode::FAILED_PRECONDITION, "odd details",
                                              std::string("\x0a\xff\xff\xff\xff\x0f garbage", 12));
  };
  auto r = lb.Client().GetVersion(Bg(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(IsMessage(r.error()));
  // The text is searched for and not compared, so the rebuilt error may say more around it, but
  // the server's own words must not be lost with the details.
  EXPECT_NE(r.error()->Text().find("odd details"), std::string::npos) << r.error()->Text();
  // The server is still there.
  lb.impl->version = nullptr;
  EXPECT_TRUE(lb.Client().GetVersion(Bg(), {}).ok());
}

TEST(Wire, UndecodableRequestNeverReachesTheHandler) {
  Loopback lb;
  // The generic stub sends raw bytes for a method given by its path. A generated stub would
  // serialise a proper message and could not produce this request.
  grpc::GenericStub stub(lb.channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext cc;
  // Every byte has its continuation bit set, so the first field tag never ends and the bytes
  // cannot be parsed as a protobuf message.
  grpc::Slice garbage(std::string("\xff\xff\xff"));
  grpc::ByteBuffer request(&garbage, 1);
  auto call = stub.PrepareUnaryCall(&cc, "/quarv.Quarv/GetVersion", request, &cq);
  // A prepared call does nothing until it is started. response, st and tag must stay alive until
  // the queue hands the tag back, as the library writes to them until then.
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status st;
  int tag = 1;
  call->Finish(&response, &st, &tag);
  void* got = nullptr;
  bool ok = false;
  ASSERT_TRUE(cq.Next(&got, &ok));
  EXPECT_EQ(got, &tag);
  EXPECT_FALSE(st.ok());
  // FAILED_PRECONDITION is the code of catalogue messages, so a request that cannot be read must
  // not be reported with it.
  EXPECT_NE(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // GetVersion counts before it does anything else, so 0 means the handler was never entered.
  EXPECT_EQ(lb.impl->calls.load(), 0);
  // A completion queue must be shut down and then emptied before it is destroyed; the loop ends
  // when Next returns false.
  cq.Shutdown();
  while (cq.Next(&got, &ok)) {
  }
}

}  // namespace
}  // namespace lumetra::message

namespace lumetra::message {
namespace {

// An error over the client's header limit, as a unary answer and as the end
// of a stream that sent a message first: with the bound outermost, the
// client reads the message's code, the start of its text and the note of
// what was cut; without it, the status never arrives.
TEST(Wire, AnErrorOverTheHeaderLimitArrivesBounded) {
  // The text is 31 + 40000 + 16 = 40047 bytes long. It travels at least three times, in the status
  // text, in the chain's root and in the node of the cause, which makes more than 120000 bytes of
  // trailer.
  const std::string text = "Catalog Error: Table with name " + std::string(40000, 'x') + " does not exist!";
  const Message sent = WithCause(New("common.UNKNOWN_ERROR"), errors::New(text));
  rpc::ServerOptions bounded = Loopback::DefaultOptions();
  // Put in front to be the outermost, so that it sees the finished status. Further in it would get
  // the catalogue message before the error handling has turned it into one.
  bounded.unary.insert(bounded.unary.begin(), BoundedStatusUnaryInterceptor());
  bounded.stream.insert(bounded.stream.begin(), BoundedStatusStreamInterceptor());
  // The round without the bound comes first and shows that the limit is really exceeded. Otherwise
  // the second round could pass with an error that was never too large.
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bounded" : "unbounded");
    Loopback lb(bound ? bounded : Loopback::DefaultOptions());
    lb.impl->version = [&](const Context&) { return sent; };
    lb.impl->query = [&](const quarv::QueryRequest&, quarvproto::QueryServer& w) -> Error {
      // The response sent first means that the stream is already under way when the error follows,
      // so the error can only travel in the trailer at the end.
      if (Error err = w.Send(quarv::QueryResponse())) return err;
      return sent;
    };
    auto client = lb.Client();
    // The unary error and the stream's end are collected here, as both must pass the same checks.
    std::vector<Error> received;
    auto unary = client.GetVersion(Bg(), {});
    ASSERT_FALSE(unary.ok());
    received.push_back(unary.error());
    auto reader = client.Query(Bg(), {});
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE((*reader)->Recv().ok());
    auto end = (*reader)->Recv();
    ASSERT_FALSE(end.ok());
    received.push_back(end.error());
    for (const Error& err : received) {
      const std::string got = errors::TextOf(err);
      Message m = IsMessage(err);
      if (!bound) {
        // Some error still arrives, but neither the key nor the text that was sent. A null m is
        // possible and is tested first.
        EXPECT_FALSE(m && m->Code() == "common.UNKNOWN_ERROR") << "the limit was not reached: " << got.substr(0, 200);
        EXPECT_EQ(got.find("Catalog Error"), std::string::npos) << got.substr(0, 200);
        continue;
      }
      ASSERT_TRUE(m) << got.substr(0, 300);
      EXPECT_EQ(m->Code(), "common.UNKNOWN_ERROR");
      EXPECT_NE(got.find("Catalog Error: Table with name xxx"), std::string::npos) << got.substr(0, 300);
      // The count in the note is not fixed, only its form, so the bound may cut at another place
      // without breaking the test.
      EXPECT_TRUE(std::regex_search(got, std::regex(R"(\.\.\.\(\d+ bytes left out\)\.\.\.)"))) << got.substr(0, 300);
      // The whole received text, key and note included, must be shorter than the cause's text of
      // 40047 bytes was on its own.
      EXPECT_LT(got.size(), text.size());
    }
  }
}

}  // namespace
}  // namespace lumetra::message
