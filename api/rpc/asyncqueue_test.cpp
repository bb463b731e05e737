#include "api/rpc/asyncqueue.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

namespace lumetra::rpc {
namespace {

// Answers every call to a method of no service with NOT_FOUND naming the
// method, on the queue; counts the calls and the requests that came back
// without one.
class Answers {
 public:
  Answers(grpc::ServerBuilder& builder, AsyncQueue& queue) : queue_(queue) {
    builder.RegisterAsyncGenericService(&service_);
    queue_.OnStart([this](grpc::ServerCompletionQueue* cq) { request(cq); });
  }
  std::atomic<int> answered{0}, withoutCall{0};

 private:
  struct Call final : AsyncQueue::Tag {
    explicit Call(Answers& owner) : owner(owner), stream(&ctx) {}
    void Proceed(bool ok) override {
      if (finishing || !ok) {
        if (!finishing) ++owner.withoutCall;
        delete this;
        return;
      }
      (void)owner.queue_.Submit([&](grpc::ServerCompletionQueue* cq) { owner.request(cq); });
      finishing = true;
      ++owner.answered;
      const grpc::Status st(grpc::StatusCode::NOT_FOUND, "no " + ctx.method());
      if (!owner.queue_.Submit([&](grpc::ServerCompletionQueue*) { stream.Finish(st, this); })) delete this;
    }
    Answers& owner;
    grpc::GenericServerContext ctx;
    grpc::GenericServerAsyncReaderWriter stream;
    bool finishing = false;
  };
  void request(grpc::ServerCompletionQueue* cq) {
    auto* call = new Call(*this);
    service_.RequestCall(&call->ctx, &call->stream, cq, cq, call);
  }

  grpc::AsyncGenericService service_;
  AsyncQueue& queue_;
};

// A synchronous method, as the queue's servers have: it answers with the
// request.
class Echo final : public grpc::Service {
 public:
  Echo() {
    AddMethod(new grpc::internal::RpcServiceMethod(
        "/t.Echo/Call", grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<Echo, grpc::ByteBuffer, grpc::ByteBuffer>(
            [](Echo*, grpc::ServerContext*, const grpc::ByteBuffer* req, grpc::ByteBuffer* resp) {
              *resp = *req;
              return grpc::Status::OK;
            },
            this)));
  }
};

grpc::Status CallUnknown(const std::shared_ptr<grpc::Channel>& channel, const std::string& method) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Slice body("request");
  grpc::ByteBuffer req(&body, 1), resp;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status out;
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp, [&](grpc::Status st) {
    std::lock_guard<std::mutex> lock(mu);
    out = st;
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  return out;
}

// Calls asked for before the server started are served once the queue
// starts, one after the other; after the server's shutdown the request
// still waiting comes back without a call, and nothing more can be started.
TEST(AsyncQueue, ServesCallsAskedForBeforeTheStartAndEndsAfterTheServer) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  Echo echo;
  builder.RegisterService(&echo);
  auto queue = std::make_shared<AsyncQueue>(builder);
  Answers answers(builder, *queue);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  ASSERT_NE(port, 0);
  queue->Start();

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  for (const std::string method : {"/a.B/C", "/d.E/F", "/t.Echo/Call", "/a.B/C"}) {
    grpc::Status st = CallUnknown(channel, method);
    if (method == "/t.Echo/Call") {
      EXPECT_TRUE(st.ok()) << st.error_message();
      continue;
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << method << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), "no " + method);
  }
  EXPECT_EQ(answers.answered.load(), 3);

  server->Shutdown(std::chrono::system_clock::now());
  queue->Stop();
  EXPECT_EQ(answers.withoutCall.load(), 1);
  bool ran = false;
  EXPECT_FALSE(queue->Submit([&](grpc::ServerCompletionQueue*) { ran = true; }));
  EXPECT_FALSE(ran);
  queue->Stop();  // a second stop does nothing
}

// A queue whose server never started is stopped without a thread, and its
// first calls never run.
TEST(AsyncQueue, StopsWithoutStarting) {
  grpc::ServerBuilder builder;
  AsyncQueue queue(builder);
  bool ran = false;
  queue.OnStart([&](grpc::ServerCompletionQueue*) { ran = true; });
  queue.Stop();
  queue.Start();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(queue.Submit([&](grpc::ServerCompletionQueue*) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace lumetra::rpc
