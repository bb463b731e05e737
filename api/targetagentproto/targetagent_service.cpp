#include "api/targetagentproto/targetagent_service.h"

#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <grpcpp/impl/codegen/async_stream.h>
#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "api/rpc/asyncqueue.h"

namespace lumetra::targetagentproto {

std::string FullMethod(const std::string& method) { return std::string("/") + kServiceName + "/" + method; }

Error Unimplemented(const std::string& method) {
  return rpc::NewStatus(::grpc::StatusCode::UNIMPLEMENTED, "method " + method + " not implemented");
}

// ---------------------------------------------------------------- typed streams

Result<::StoreRequest> TargetAgent_StoreFileServer::Recv() {
  ::StoreRequest m;
  if (Error err = s_.RecvMsg(&m)) return err;
  return m;
}

Result<Empty> TargetAgent_StoreFileClient::CloseAndRecv() {
  if (Error err = s_->CloseSend()) return err;
  Empty resp;
  if (Error err = s_->RecvMsg(&resp)) return err;
  return resp;
}

// ---------------------------------------------------------------- unimplemented base

#define LUMETRA_TARGETAGENT_DEFINE(Method, Req, Resp) \
  Error UnimplementedTargetAgentServer::Method(const Context&, const Req&, Resp*) { return Unimplemented(#Method); }
LUMETRA_TARGETAGENT_UNARY_METHODS(LUMETRA_TARGETAGENT_DEFINE)
#undef LUMETRA_TARGETAGENT_DEFINE

#define LUMETRA_TARGETAGENT_DEFINE(Method, Req, Resp)                                             \
  Error UnimplementedTargetAgentServer::Method(const Req&, TargetAgent_##Method##Server&) { \
    return Unimplemented(#Method);                                                            \
  }
LUMETRA_TARGETAGENT_SERVER_STREAMS(LUMETRA_TARGETAGENT_DEFINE)
#undef LUMETRA_TARGETAGENT_DEFINE

void TargetAgentServer::StartHoldLock(const Empty& req, TargetAgent_HoldLockServer& stream,
                                      std::function<void(Error)> done) {
  std::thread([this, req, &stream, done = std::move(done)] { done(HoldLock(req, stream)); }).detach();
}

Error UnimplementedTargetAgentServer::StoreFile(TargetAgent_StoreFileServer&) { return Unimplemented("StoreFile"); }

// ---------------------------------------------------------------- serving

namespace {

// The framework's side of a client-streaming call: reads come from the
// client, the one answer goes into the reply the framework sends at the end.
template <typename Req, typename Resp>
rpc::RawServerStream RawFromReader(::grpc::ServerReaderInterface<Req>* r, Resp* reply) {
  rpc::RawServerStream raw;
  raw.read = [r](rpc::ProtoMessage* m) {
    if (auto* typed = dynamic_cast<Req*>(m)) return r->Read(typed);
    Req tmp;
    if (!r->Read(&tmp)) return false;
    m->Clear();
    return m->ParseFromString(tmp.SerializeAsString());
  };
  raw.write = [reply](const rpc::ProtoMessage& m) {
    reply->Clear();
    return reply->ParseFromString(m.SerializeAsString());
  };
  raw.send_initial_metadata = [r] { r->SendInitialMetadata(); };
  return raw;
}

// The call of a unary or server-streaming method whose request never came.
::grpc::Status NoRequest() {
  return ::grpc::Status(::grpc::StatusCode::INTERNAL, "the call carried no request message");
}

// A HoldLock call on the callback API: it holds no thread while it waits for
// the lock. The token is checked first; then the implementation runs the
// call until it reports its end.
class HoldLockReactor final : public ::grpc::ServerBidiReactor<Empty, ::LockGranted>, private rpc::ServerStream {
 public:
  HoldLockReactor(::grpc::CallbackServerContext* sc, std::shared_ptr<TargetAgentServer> impl,
                  const rpc::ServerOptions& opts)
      : sc_(sc), writer_(*this) {
    static const std::string kFull = FullMethod("HoldLock");
    ::grpc::Status st = rpc::CheckBeforeRead(opts, *sc, kFull);
    if (!st.ok()) {
      Finish(st);
      return;
    }
    impl_ = std::move(impl);
    StartRead(&req_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(NoRequest());
      return;
    }
    auto [ctx, cancel] = rpc::CallbackCallContext(*sc_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ctx_ = ctx;
      cancel_ = cancel;
      if (cancelled_) cancel();
    }
    impl_->StartHoldLock(req_, writer_, [this](Error err) { End(std::move(err)); });
  }

  void OnCancel() override {
    Context::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
      cancel = cancel_;
    }
    if (cancel) cancel();
  }

  void OnWriteDone(bool ok) override {
    std::optional<::grpc::Status> finish;
    bool next = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      writing_ = false;
      if (!ok) {
        broken_ = true;
        pending_.clear();
      }
      if (!pending_.empty()) {
        current_ = std::move(pending_.front());
        pending_.pop_front();
        writing_ = true;
        next = true;
      } else if (status_) {
        finish.swap(status_);
      }
    }
    // Neither is started under the lock: the framework may run the next
    // reaction on this thread.
    if (finish) {
      Finish(*finish);
    } else if (next) {
      StartWrite(&current_);
    }
  }

  void OnDone() override {
    if (cancel_) cancel_();
    delete this;
  }

 private:
  void End(Error err) {
    ::grpc::Status st = rpc::ServerStatus(err);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      // The status follows the messages still being written.
      if (writing_) {
        status_ = st;
        return;
      }
    }
    Finish(st);
  }

  // rpc::ServerStream
  const Context& context() const override { return ctx_; }
  Error SendMsg(const rpc::ProtoMessage& msg) override {
    ::LockGranted m;
    if (!m.ParseFromString(msg.SerializeAsString()))
      return rpc::NewStatus(::grpc::StatusCode::INTERNAL, "message type does not match the stream");
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (broken_ || ended_) return rpc::EndOfStream();
      if (writing_) {
        pending_.push_back(std::move(m));
        return nullptr;
      }
      current_ = std::move(m);
      writing_ = true;
    }
    StartWrite(&current_);
    return nullptr;
  }
  Error RecvMsg(rpc::ProtoMessage*) override { return rpc::EndOfStream(); }
  Error SetHeader(const rpc::Metadata& md) override {
    for (const auto& [k, v] : md) sc_->AddInitialMetadata(k, v);
    return nullptr;
  }
  Error SendHeader(const rpc::Metadata& md) override {
    if (Error err = SetHeader(md)) return err;
    StartSendInitialMetadata();
    return nullptr;
  }
  void SetTrailer(const rpc::Metadata& md) override {
    for (const auto& [k, v] : md) sc_->AddTrailingMetadata(k, v);
  }

  ::grpc::CallbackServerContext* sc_;
  Empty req_;
  TargetAgent_HoldLockServer writer_;
  std::shared_ptr<TargetAgentServer> impl_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::mutex mu_;
  ::LockGranted current_;
  std::deque<::LockGranted> pending_;
  bool writing_ = false;
  bool broken_ = false;
  bool ended_ = false;
  bool cancelled_ = false;
  std::optional<::grpc::Status> status_;
};

// A HoldLock call served on a queue of the server's own (rpc::AsyncQueue),
// as the reactor above is on the callback API: the token is checked first;
// then the implementation runs the call until it reports its end, and no
// thread is held meanwhile. Every operation started comes back once on the
// queue's thread; the call is deleted once all have and it is finished.
class AsyncHoldLock final : private rpc::ServerStream {
 public:
  AsyncHoldLock(std::shared_ptr<TargetAgentServer> impl, const rpc::ServerOptions& opts,
                std::function<void()> requestNext)
      : impl_(std::move(impl)), opts_(opts), requestNext_(std::move(requestNext)), writer_(*this) {
    ctx_.AsyncNotifyWhenDone(&done_);
  }

  ::grpc::ServerContext* serverContext() { return &ctx_; }
  ::grpc::ServerAsyncReaderWriter<::LockGranted, Empty>* stream() { return &stream_; }
  rpc::AsyncQueue::Tag* started() { return &started_; }

 private:
  enum class Op { kStarted, kRead, kWrite, kFinish, kDone };
  struct OpTag final : rpc::AsyncQueue::Tag {
    OpTag(AsyncHoldLock* call, Op op) : call(call), op(op) {}
    void Proceed(bool ok) override { call->proceed(op, ok); }
    AsyncHoldLock* call;
    Op op;
  };

  void proceed(Op op, bool ok) {
    if (op == Op::kStarted && !ok) {
      // No call came: the server is stopping, and nothing else was started.
      delete this;
      return;
    }
    Context::CancelFunc cancel;
    bool startImpl = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++entrants_;
      --outstanding_;
      switch (op) {
        case Op::kStarted: {
          ++outstanding_;  // the done tag comes for every call that began
          requestNext_();
          static const std::string kFull = FullMethod("HoldLock");
          ::grpc::Status st = rpc::CheckBeforeRead(opts_, ctx_, kFull);
          if (!st.ok()) {
            finishLocked(st);
          } else if (!submit([this] { stream_.Read(&req_, &read_); })) {
            finished_ = true;
          }
          break;
        }
        case Op::kRead: {
          if (!ok) {
            finishLocked(NoRequest());
            break;
          }
          auto [callCtx, callCancel] = rpc::CallbackCallContext(ctx_);
          context_ = callCtx;
          cancel_ = callCancel;
          if (cancelled_) cancel = cancel_;
          startImpl = true;
          break;
        }
        case Op::kWrite:
          writing_ = false;
          if (!ok) {
            broken_ = true;
            pending_.clear();
          }
          if (!pending_.empty()) {
            std::optional<::LockGranted> next = std::move(pending_.front());
            pending_.pop_front();
            startWriteLocked(std::move(next));
          } else if (status_) {
            std::optional<::grpc::Status> st;
            st.swap(status_);
            finishLocked(*st);
          }
          break;
        case Op::kFinish:
          break;
        case Op::kDone:
          // The call is over, answered or cancelled: what waits for it ends.
          cancelled_ = true;
          cancel = cancel_;
          break;
      }
    }
    if (cancel) cancel();
    if (startImpl) impl_->StartHoldLock(req_, writer_, [this](Error err) { end(std::move(err)); });
    std::unique_lock<std::mutex> lock(mu_);
    leave(lock);
  }

  // The end of an entry: the last one out deletes the call once every
  // operation has come back and the call is finished.
  void leave(std::unique_lock<std::mutex>& lock) {
    const bool done = --entrants_ == 0 && outstanding_ == 0 && finished_;
    lock.unlock();
    if (done) delete this;
  }

  // Starts an operation on the queue, counted; false when the queue has
  // stopped (nothing was started).
  bool submit(const std::function<void()>& op) {
    ++outstanding_;
    if (opts_.async->Submit([&](::grpc::ServerCompletionQueue*) { op(); })) return true;
    --outstanding_;
    return false;
  }

  void finishLocked(const ::grpc::Status& st) {
    finished_ = true;
    (void)submit([&] { stream_.Finish(st, &finish_); });
  }

  // A message, or the header alone where `m` is empty.
  void startWriteLocked(std::optional<::LockGranted> m) {
    if (m) {
      current_ = std::move(*m);
      writing_ = submit([this] { stream_.Write(current_, &write_); });
    } else {
      writing_ = submit([this] { stream_.SendInitialMetadata(&write_); });
    }
    if (!writing_) broken_ = true;
  }

  void end(Error err) {
    ::grpc::Status st = rpc::ServerStatus(err);
    std::unique_lock<std::mutex> lock(mu_);
    ++entrants_;
    ended_ = true;
    // The status follows the messages still being written.
    if (writing_) {
      status_ = st;
    } else {
      finishLocked(st);
    }
    leave(lock);
  }

  // rpc::ServerStream
  const Context& context() const override { return context_; }
  Error SendMsg(const rpc::ProtoMessage& msg) override {
    ::LockGranted m;
    if (!m.ParseFromString(msg.SerializeAsString()))
      return rpc::NewStatus(::grpc::StatusCode::INTERNAL, "message type does not match the stream");
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_ || ended_) return rpc::EndOfStream();
    if (writing_) {
      pending_.push_back(std::move(m));
    } else {
      startWriteLocked(std::move(m));
    }
    return nullptr;
  }
  Error RecvMsg(rpc::ProtoMessage*) override { return rpc::EndOfStream(); }
  Error SetHeader(const rpc::Metadata& md) override {
    for (const auto& [k, v] : md) ctx_.AddInitialMetadata(k, v);
    return nullptr;
  }
  Error SendHeader(const rpc::Metadata& md) override {
    if (Error err = SetHeader(md)) return err;
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_ || ended_) return rpc::EndOfStream();
    if (writing_) {
      pending_.push_back(std::nullopt);
    } else {
      startWriteLocked(std::nullopt);
    }
    return nullptr;
  }
  void SetTrailer(const rpc::Metadata& md) override {
    for (const auto& [k, v] : md) ctx_.AddTrailingMetadata(k, v);
  }

  std::shared_ptr<TargetAgentServer> impl_;
  const rpc::ServerOptions& opts_;
  std::function<void()> requestNext_;
  ::grpc::ServerContext ctx_;
  ::grpc::ServerAsyncReaderWriter<::LockGranted, Empty> stream_{&ctx_};
  OpTag started_{this, Op::kStarted}, read_{this, Op::kRead}, write_{this, Op::kWrite},
      finish_{this, Op::kFinish}, done_{this, Op::kDone};
  Empty req_;
  TargetAgent_HoldLockServer writer_;
  Context context_ = Context::Background();
  Context::CancelFunc cancel_;
  std::mutex mu_;
  int outstanding_ = 1;  // the call's start
  int entrants_ = 0;     // threads in the call's code
  ::LockGranted current_;
  std::deque<std::optional<::LockGranted>> pending_;
  bool writing_ = false;
  bool broken_ = false;
  bool ended_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  std::optional<::grpc::Status> status_;
};

// Every call reads its own request, after the checks that need only the
// call's metadata (the access token): the framework would otherwise read,
// and inflate when it is compressed, the request of a unary or
// server-streaming call before any of the service's code runs.
class TargetAgentServiceAdapter final : public ::TargetAgent::Service {
 public:
  TargetAgentServiceAdapter(std::shared_ptr<TargetAgentServer> impl, rpc::ServerOptions opts)
      : impl_(std::move(impl)), opts_(std::move(opts)) {
    const auto* service = ::google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(kServiceName);
    auto index = [service](const char* method) { return service->FindMethodByName(method)->index(); };
#define LUMETRA_TARGETAGENT_ADAPT(Method, Req, Resp)                                                             \
  MarkMethodStreamed(index(#Method), new ::grpc::internal::StreamedUnaryHandler<Req, Resp>(                    \
                                         [this](::grpc::ServerContext* sc, ::grpc::ServerUnaryStreamer<Req, Resp>* s) { \
                                           static const std::string kFull = FullMethod(#Method);                  \
                                           return Unary<Req, Resp>(sc, s, kFull, [this](const Context& ctx,       \
                                                                                        const Req& r, Resp* out) { \
                                             return impl_->Method(ctx, r, out);                                   \
                                           });                                                                    \
                                         }));
    LUMETRA_TARGETAGENT_UNARY_METHODS(LUMETRA_TARGETAGENT_ADAPT)
#undef LUMETRA_TARGETAGENT_ADAPT
#define LUMETRA_TARGETAGENT_ADAPT(Method, Req, Resp)                                                        \
  if (std::string_view(#Method) != "HoldLock")                                                              \
  MarkMethodStreamed(index(#Method), new ::grpc::internal::SplitServerStreamingHandler<Req, Resp>(        \
                                         [this](::grpc::ServerContext* sc, ::grpc::ServerSplitStreamer<Req, Resp>* s) { \
                                           static const rpc::StreamServerInfo kInfo{FullMethod(#Method), false, true}; \
                                           return ServerStreaming<Req, Resp>(sc, s, kInfo, [this](const Req& r,    \
                                                                                 rpc::ServerStream& stream) {       \
                                             TargetAgent_##Method##Server w(stream);                             \
                                             return impl_->Method(r, w);                                         \
                                           });                                                                   \
                                         }));
    LUMETRA_TARGETAGENT_SERVER_STREAMS(LUMETRA_TARGETAGENT_ADAPT)
#undef LUMETRA_TARGETAGENT_ADAPT
    // HoldLock waits on the callback API, where it holds no thread. Served as
    // a stream in both directions (the client sees no difference), so that
    // its request too is read only after the token check.
    const int holdLock = index("HoldLock");
    MarkMethodStreamed(holdLock, new ::grpc::internal::SplitServerStreamingHandler<Empty, ::LockGranted>(
                                     [](::grpc::ServerContext*, ::grpc::ServerSplitStreamer<Empty, ::LockGranted>*) {
                                       return ::grpc::Status(::grpc::StatusCode::INTERNAL, "served on the callback API");
                                     }));
    if (opts_.async) {
      holdLock_ = holdLock;
      MarkMethodAsync(holdLock);
      opts_.async->OnStart([this](::grpc::ServerCompletionQueue* cq) { requestHoldLock(cq); });
    } else {
      MarkMethodCallback(holdLock, new ::grpc::internal::CallbackBidiHandler<Empty, ::LockGranted>(
                                       [this](::grpc::CallbackServerContext* sc) {
                                         return new HoldLockReactor(sc, impl_, opts_);
                                       }));
    }
  }

  ::grpc::Status StoreFile(::grpc::ServerContext* sc, ::grpc::ServerReader<::StoreRequest>* reader,
                           Empty* resp) override {
    static const rpc::StreamServerInfo kInfo{FullMethod("StoreFile"), true, false};
    if (::grpc::Status st = rpc::CheckBeforeRead(opts_, *sc, kInfo.full_method); !st.ok()) return st;
    return rpc::ServeStream(opts_, sc, kInfo, RawFromReader(reader, resp), [&](rpc::ServerStream& s) {
      TargetAgent_StoreFileServer r(s);
      return impl_->StoreFile(r);
    });
  }

 private:
  template <typename Req, typename Resp, typename Fn>
  ::grpc::Status Unary(::grpc::ServerContext* sc, ::grpc::ServerUnaryStreamer<Req, Resp>* s,
                       const std::string& full_method, const Fn& fn) {
    if (::grpc::Status st = rpc::CheckBeforeRead(opts_, *sc, full_method); !st.ok()) return st;
    Req req;
    if (!s->Read(&req)) return NoRequest();
    Resp resp;
    ::grpc::Status st = rpc::ServeUnary(opts_, sc, full_method, req, &resp,
                                        [&](const Context& ctx, const rpc::ProtoMessage& r, rpc::ProtoMessage* out) {
                                          return fn(ctx, static_cast<const Req&>(r), static_cast<Resp*>(out));
                                        });
    // The answer as the last message: it leaves with the status in one
    // batch, as a plain unary call's does, instead of a write of its own.
    if (st.ok()) s->Write(resp, ::grpc::WriteOptions().set_last_message());
    return st;
  }

  template <typename Req, typename Resp, typename Fn>
  ::grpc::Status ServerStreaming(::grpc::ServerContext* sc, ::grpc::ServerSplitStreamer<Req, Resp>* s,
                                 const rpc::StreamServerInfo& info, const Fn& fn) {
    if (::grpc::Status st = rpc::CheckBeforeRead(opts_, *sc, info.full_method); !st.ok()) return st;
    Req req;
    if (!s->Read(&req)) return NoRequest();
    rpc::RawServerStream raw = rpc::RawFromReaderWriter<Resp, Req>(s);
    // The one request has been read; the client sends nothing more.
    raw.read = nullptr;
    return rpc::ServeStream(opts_, sc, info, std::move(raw), [&](rpc::ServerStream& stream) { return fn(req, stream); });
  }

  // Asks for the next HoldLock call on `cq`.
  void requestHoldLock(::grpc::ServerCompletionQueue* cq) {
    auto* call = new AsyncHoldLock(impl_, opts_, [this] {
      (void)opts_.async->Submit([this](::grpc::ServerCompletionQueue* next) { requestHoldLock(next); });
    });
    RequestAsyncBidiStreaming(holdLock_, call->serverContext(), call->stream(), cq, cq, call->started());
  }

 private:
  std::shared_ptr<TargetAgentServer> impl_;
  rpc::ServerOptions opts_;
  int holdLock_ = -1;
};

}  // namespace

std::unique_ptr<::grpc::Service> RegisterTargetAgentServer(::grpc::ServerBuilder& builder,
                                                          std::shared_ptr<TargetAgentServer> impl,
                                                          rpc::ServerOptions opts) {
  auto service = std::make_unique<TargetAgentServiceAdapter>(std::move(impl), std::move(opts));
  builder.RegisterService(service.get());
  return service;
}

// ---------------------------------------------------------------- client

namespace {

// A ClientStream over the framework's client-streaming call: messages go out
// with SendMsg, and the one reply (kept by the framework until the call
// finishes) comes back from the first RecvMsg after the end of the call.
template <typename Req, typename Resp>
class ClientWriterStream final : public rpc::ClientStream {
 public:
  ClientWriterStream(Context ctx, std::shared_ptr<::grpc::ClientContext> cc, std::unique_ptr<Resp> reply,
                     std::unique_ptr<::grpc::ClientWriter<Req>> w, rpc::CallOptions opts)
      : ctx_(std::move(ctx)), cc_(std::move(cc)), reply_(std::move(reply)), w_(std::move(w)), opts_(opts),
        link_(ctx_, cc_) {}

  ~ClientWriterStream() override {
    if (!finished_) {
      cc_->TryCancel();
      w_->Finish();
    }
  }

  const Context& context() const override { return ctx_; }

  Error SendMsg(const rpc::ProtoMessage& msg) override {
    if (send_closed_) return rpc::NewStatus(::grpc::StatusCode::INTERNAL, "SendMsg called after CloseSend");
    if (Error err = rpc::CheckTexts(msg, "request")) return err;
    bool ok;
    if (auto* typed = dynamic_cast<const Req*>(&msg)) {
      ok = w_->Write(*typed);
    } else {
      Req copy;
      if (!copy.ParseFromString(msg.SerializeAsString()))
        return rpc::NewStatus(::grpc::StatusCode::INTERNAL, "message type does not match the stream");
      ok = w_->Write(copy);
    }
    return ok ? Error() : rpc::EndOfStream();
  }

  Error RecvMsg(rpc::ProtoMessage* msg) override {
    if (finished_) return delivered_ ? rpc::EndOfStream() : final_;
    CloseSend();
    ::grpc::Status st = w_->Finish();
    finished_ = true;
    if (opts_.trailer) *opts_.trailer = rpc::ToMetadata(cc_->GetServerTrailingMetadata());
    if (!st.ok()) {
      final_ = rpc::FromStatus(st);
      return final_;
    }
    delivered_ = true;
    msg->Clear();
    if (!msg->ParseFromString(reply_->SerializeAsString()))
      return rpc::NewStatus(::grpc::StatusCode::INTERNAL, "message type does not match the stream");
    return nullptr;
  }

  Error CloseSend() override {
    if (!send_closed_) {
      send_closed_ = true;
      w_->WritesDone();
    }
    return nullptr;
  }

  Result<rpc::Metadata> Header() override {
    if (!header_read_) {
      w_->WaitForInitialMetadata();
      header_read_ = true;
    }
    return rpc::ToMetadata(cc_->GetServerInitialMetadata());
  }

  rpc::Metadata Trailer() override {
    if (!finished_) return {};
    return rpc::ToMetadata(cc_->GetServerTrailingMetadata());
  }

 private:
  Context ctx_;
  std::shared_ptr<::grpc::ClientContext> cc_;
  std::unique_ptr<Resp> reply_;
  std::unique_ptr<::grpc::ClientWriter<Req>> w_;
  rpc::CallOptions opts_;
  rpc::CancelLink link_;
  bool send_closed_ = false;
  bool header_read_ = false;
  bool finished_ = false;
  bool delivered_ = false;
  Error final_;
};

}  // namespace

TargetAgentClient::TargetAgentClient(std::shared_ptr<const rpc::ClientConn> conn)
    : conn_(std::move(conn)),
      stub_(::TargetAgent::NewStub(conn_->channel())),
      retrieve_file_bytes_(std::make_shared<::grpc::internal::RpcMethod>(
          "/TargetAgent/RetrieveFile", ::grpc::internal::RpcMethod::SERVER_STREAMING, conn_->channel())) {}

std::chrono::microseconds DefaultReplySpin(std::string_view method) {
  return method == "StartProcess" ? kStartProcessReplySpin : std::chrono::microseconds::zero();
}

#define LUMETRA_TARGETAGENT_CALL(Method, Req, Resp)                                                              \
  Result<Resp> TargetAgentClient::Method(const Context& ctx, const Req& req, const rpc::CallOptions& opts) const { \
    static const std::string kFull = FullMethod(#Method);                                                        \
    static const std::chrono::microseconds kSpin = DefaultReplySpin(#Method);                                    \
    std::optional<rpc::CallOptions> spinning;                                                                    \
    if (!opts.reply_spin && kSpin > std::chrono::microseconds::zero()) {                                         \
      spinning = opts;                                                                                           \
      spinning->reply_spin = kSpin;                                                                              \
    }                                                                                                            \
    Resp resp;                                                                                                   \
    Error err = conn_->Invoke(ctx, kFull, req, &resp, spinning ? *spinning : opts,                              \
                              [this](::grpc::ClientContext* cc, const rpc::ProtoMessage& r,                      \
                                     rpc::ProtoMessage* out) {                                                   \
                                return stub_->Method(cc, static_cast<const Req&>(r), static_cast<Resp*>(out));    \
                              });                                                                                \
    if (err) return err;                                                                                         \
    return resp;                                                                                                 \
  }
LUMETRA_TARGETAGENT_UNARY_METHODS(LUMETRA_TARGETAGENT_CALL)
#undef LUMETRA_TARGETAGENT_CALL

#define LUMETRA_TARGETAGENT_CALL(Method, Req, Resp)                                                              \
  Result<std::shared_ptr<TargetAgent_##Method##Client>> TargetAgentClient::Method(                               \
      const Context& ctx, const Req& req, const rpc::CallOptions& opts) const {                                  \
    static const std::string kFull = FullMethod(#Method);                                                        \
    return rpc::OpenServerStream<Req, Resp>(                                                                     \
        *conn_, ctx, #Method, kFull, req, opts,                                                                  \
        [this](::grpc::ClientContext* cc, const Req& r) { return stub_->Method(cc, r); });                       \
  }
LUMETRA_TARGETAGENT_SERVER_STREAMS(LUMETRA_TARGETAGENT_CALL)
#undef LUMETRA_TARGETAGENT_CALL

Result<std::shared_ptr<rpc::ByteBufferClientStream>> TargetAgentClient::RetrieveFileBytes(
    const Context& ctx, const ::FileRequest& req, const rpc::CallOptions& opts) const {
  rpc::StreamDesc desc{"RetrieveFile", true, false};
  auto opened = conn_->NewStream(
      ctx, desc, FullMethod("RetrieveFile"), opts,
      [&](const Context& c, std::shared_ptr<::grpc::ClientContext> cc) -> Result<rpc::ClientStreamPtr> {
        // As the generated reader: the request goes out and the client's
        // side closes as the call opens.
        if (Error err = rpc::CheckTexts(req, "request")) return err;
        std::unique_ptr<::grpc::ClientReader<::grpc::ByteBuffer>> reader(
            ::grpc::internal::ClientReaderFactory<::grpc::ByteBuffer>::Create(conn_->channel().get(),
                                                                             *retrieve_file_bytes_, cc.get(), req));
        return rpc::ClientStreamPtr(std::make_shared<rpc::ByteBufferClientStream>(c, cc, std::move(reader), opts));
      });
  if (!opened.ok()) return opened.error();
  auto stream = std::dynamic_pointer_cast<rpc::ByteBufferClientStream>(*opened);
  if (!stream) return rpc::NewStatus(::grpc::StatusCode::INTERNAL, "RetrieveFile: a client interceptor replaced the stream");
  return stream;
}

Result<std::shared_ptr<TargetAgent_StoreFileClient>> TargetAgentClient::StoreFile(const Context& ctx,
                                                                                  const rpc::CallOptions& opts) const {
  rpc::StreamDesc desc{"StoreFile", false, true};
  auto opened = conn_->NewStream(
      ctx, desc, FullMethod("StoreFile"), opts,
      [&](const Context& c, std::shared_ptr<::grpc::ClientContext> cc) -> Result<rpc::ClientStreamPtr> {
        auto reply = std::make_unique<Empty>();
        auto w = stub_->StoreFile(cc.get(), reply.get());
        return rpc::ClientStreamPtr(
            std::make_shared<ClientWriterStream<::StoreRequest, Empty>>(c, cc, std::move(reply), std::move(w), opts));
      });
  if (!opened.ok()) return opened.error();
  return std::make_shared<TargetAgent_StoreFileClient>(*opened);
}

// ---------------------------------------------------------------- chunk content

Error FileContentSlices(const ::grpc::ByteBuffer& msg, std::vector<::grpc::Slice>* content) {
  content->clear();
  const size_t total = msg.Length();
  if (total == 0) return nullptr;
  std::vector<::grpc::Slice> slices;
  if (!msg.Dump(&slices).ok()) return rpc::NewStatus(::grpc::StatusCode::INTERNAL, "cannot read a received chunk");
  // The key of field 1 (length-delimited) and the content's length as a
  // varint: at most 6 bytes, which may lie in more than one slice.
  uint8_t head[6];
  size_t got = 0;
  for (const auto& s : slices) {
    for (size_t i = 0; i < s.size() && got < sizeof head; ++i) head[got++] = s.begin()[i];
    if (got == sizeof head) break;
  }
  google::protobuf::io::CodedInputStream head_in(head, static_cast<int>(got));
  uint64_t len = 0;
  const bool simple = head_in.ReadTag() == 0x0a && head_in.ReadVarint64(&len);
  const size_t pos = static_cast<size_t>(head_in.CurrentPosition());
  if (simple && pos + len == total) {
    size_t skip = pos;
    for (auto& s : slices) {
      if (skip >= s.size()) {
        skip -= s.size();
        continue;
      }
      content->push_back(skip == 0 ? std::move(s) : s.sub(skip, s.size()));
      skip = 0;
    }
    return nullptr;
  }
  // Any other layout goes through the parser, which also finds the bytes
  // that are no FileContent at all.
  ::grpc::ByteBuffer whole(msg);  // shares the slices; the parser consumes it
  ::FileContent parsed;
  if (!::grpc::SerializationTraits<::FileContent>::Deserialize(&whole, &parsed).ok())
    return rpc::NewStatus(::grpc::StatusCode::INTERNAL, "cannot parse a received chunk as FileContent");
  if (!parsed.content().empty()) content->emplace_back(parsed.content());
  return nullptr;
}

}  // namespace lumetra::targetagentproto
