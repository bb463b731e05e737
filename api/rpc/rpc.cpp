/*
 * Joins gRPC to the program's own Context, Error and interceptor types, on the serving and the
 * calling side. A served call gets a Context holding its metadata, runs through the interceptor
 * chain to the handler, and has the returned Error turned into a gRPC status by ServerStatus. A
 * call made runs through the client chain to a last step that builds a fresh ClientContext from
 * the Context, and its status comes back through FromStatus. A null Error stands for success on
 * both sides. Metadata travels inside contexts under two keys, and calls served through CallScope
 * share one watcher thread that passes client cancellations on to their contexts.
 */
#include "api/rpc/rpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <absl/synchronization/mutex.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "google/rpc/status.pb.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/loopback/loopback.h"
#include "quarv-engine/util/spin.h"

namespace lumetra::rpc {

namespace {

// The distribution's Abseil checks every Mutex acquisition for lock-order
// cycles, a debugging aid that takes a global lock and updates a graph on
// each acquisition and destruction of the framework's locks: a tenth to a
// quarter of the processor time of a short call, in the agent and in the
// caller. A cycle found would abort the process; without the check the
// locks work exactly the same. Set before main, in every program with calls.
const bool kLockGraphOff = [] {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return true;
}();

}  // namespace

// ---------------------------------------------------------------- statuses

std::string CodeName(uint32_t code) {
  // The position in the table is the numeric status code, so the order must not change: 5 gives
  // "NotFound". The last entry is 16, so 17 falls through to "Code(17)".
  static const char* const kNames[] = {"OK",
                                       "Canceled",
                                       "Unknown",
                                       "InvalidArgument",
                                       "DeadlineExceeded",
                                       "NotFound",
                                       "AlreadyExists",
                                       "PermissionDenied",
                                       "ResourceExhausted",
                                       "FailedPrecondition",
                                       "Aborted",
                                       "OutOfRange",
                                       "Unimplemented",
                                       "Internal",
                                       "Unavailable",
                                       "DataLoss",
                                       "Unauthenticated"};
  if (code < sizeof(kNames) / sizeof(kNames[0])) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

StatusError::StatusError(grpc::StatusCode code, std::string message, std::string details)
    : code_(static_cast<uint32_t>(code)), message_(std::move(message)), details_(std::move(details)) {}

// Takes the bare number, so that a code outside the enum is kept as it came; CodeName can still
// print it.
StatusError::StatusError(uint32_t code, std::string message, std::string details)
    : code_(code), message_(std::move(message)), details_(std::move(details)) {}

// The details are held as a serialised google.rpc.Status and parsed on each call. Bytes that do
// not parse give the same empty list as no details at all, so a caller cannot tell the two apart.
std::vector<google::protobuf::Any> StatusError::Details() const {
  if (details_.empty()) return {};
  google::rpc::Status st;
  if (!st.ParseFromString(details_)) return {};
  return {st.details().begin(), st.details().end()};
}

std::string StatusError::Text() const {
  return "rpc error: code = " + CodeName(code_) + " desc = " + message_;
}

// OK yields null and the message is dropped, because a null Error is what the callers here read as
// success.
Error NewStatus(grpc::StatusCode code, std::string message) {
  if (code == grpc::StatusCode::OK) return nullptr;
  return std::make_shared<StatusError>(code, std::move(message));
}

Error NewStatusWithDetails(grpc::StatusCode code, std::string message,
                           const std::vector<const ProtoMessage*>& details) {
  if (code == grpc::StatusCode::OK) return nullptr;
  google::rpc::Status st;
  st.set_code(static_cast<int32_t>(code));
  // The framework sends the text on its own; the copy inside the details
  // must be valid UTF-8 for the details to be readable at all.
  st.set_message(ToValidUTF8(message));
  for (const auto* d : details) {
    // Null entries are skipped; each of the others is packed into an Any, which records its type
    // so that a reader can unpack it.
    if (d) st.add_details()->PackFrom(*d);
  }
  // The status carries the text as it was given; only the copy inside the serialised details was
  // mended.
  return std::make_shared<StatusError>(code, std::move(message), st.SerializeAsString());
}

Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return nullptr;
  return std::make_shared<StatusError>(status.error_code(), status.error_message(), status.error_details());
}

// Finds the status an error carries. A StatusError is returned as it is; for one wrapped in other
// errors a new one is built with the inner code and details but the outer text, so that what the
// wrapping says also reaches the client. Null means that the error is null or holds no status.
std::shared_ptr<const StatusError> StatusOf(const Error& err) {
  if (!err) return nullptr;
  if (auto direct = std::dynamic_pointer_cast<const StatusError>(err)) return direct;
  auto inner = errors::As<StatusError>(err);
  if (!inner) return nullptr;
  return std::make_shared<StatusError>(inner->CodeNumber(), err->Text(), inner->DetailsBytes());
}

// The order matters: a status inside the error decides the code first, then cancellation and
// deadline get their own codes, and whatever is left is answered as UNKNOWN.
grpc::Status ServerStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  if (auto st = StatusOf(err)) return st->ToStatus();
  if (errors::Is(err, errors::Canceled())) return grpc::Status(grpc::StatusCode::CANCELLED, err->Text());
  if (errors::Is(err, errors::DeadlineExceeded()))
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err->Text());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err->Text());
}

const Error& EndOfStream() {
  // One shared instance, since IsEndOfStream looks for this very error; another error with the
  // text "EOF" is not built from it.
  static const Error e = errors::New("EOF");
  return e;
}

bool IsEndOfStream(const Error& err) { return err && errors::Is(err, EndOfStream()); }

Metadata ToMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  Metadata out;
  // The string_refs only point into memory of the gRPC context, so keys and values are copied for
  // the result to outlive it.
  for (const auto& [k, v] : md) out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// ---------------------------------------------------------------- call metadata in contexts

namespace {

constexpr const char* kIncomingKey = "lumetra.rpc.incoming";
constexpr const char* kOutgoingKey = "lumetra.rpc.outgoing";

// What a context knows of the call being served. `sc` is borrowed from the framework and is valid
// only while that call lasts; the metadata is a copy.
struct IncomingCall {
  grpc::ServerContext* sc = nullptr;
  Metadata md;
  // For a call of the callback API, which has no `sc`.
  std::string peer;
};

// The result points into the value held by the context, so it must not be kept longer than that
// context. Null when the context belongs to no served call.
const IncomingCall* IncomingOf(const Context& ctx) {
  const std::any* v = ctx.Value(kIncomingKey);
  if (!v) return nullptr;
  // any_cast matches the exact type: the value must be stored as a shared_ptr to const
  // IncomingCall. A shared_ptr to the non-const type would be taken for no call at all.
  auto* p = std::any_cast<std::shared_ptr<const IncomingCall>>(v);
  return p ? p->get() : nullptr;
}

}  // namespace

const Metadata* IncomingMetadata(const Context& ctx) {
  const IncomingCall* c = IncomingOf(ctx);
  return c ? &c->md : nullptr;
}

grpc::ServerContext* ServerContextOf(const Context& ctx) {
  const IncomingCall* c = IncomingOf(ctx);
  return c ? c->sc : nullptr;
}

std::string PeerOf(const Context& ctx) {
  const IncomingCall* c = IncomingOf(ctx);
  if (!c) return {};
  return c->sc ? c->sc->peer() : c->peer;
}

// Works only where the context carries a ServerContext. Outside a served call, or in one of the
// callback API, it adds nothing and returns false.
bool SetTrailer(const Context& ctx, const std::string& key, const std::string& value) {
  grpc::ServerContext* sc = ServerContextOf(ctx);
  if (!sc) return false;
  sc->AddTrailingMetadata(key, value);
  return true;
}

// Sets the whole of the outgoing metadata and does not merge it with what `ctx` already carries;
// AppendToOutgoingMetadata is the one that keeps earlier entries, by copying them first.
Context WithOutgoingMetadata(const Context& ctx, Metadata md) {
  return Context::WithValue(ctx, kOutgoingKey, std::make_shared<const Metadata>(std::move(md)));
}

Metadata OutgoingMetadata(const Context& ctx) {
  const std::any* v = ctx.Value(kOutgoingKey);
  if (!v) return {};
  auto* p = std::any_cast<std::shared_ptr<const Metadata>>(v);
  return (p && *p) ? **p : Metadata{};
}

Context AppendToOutgoingMetadata(const Context& ctx, const std::string& key, const std::string& value) {
  Metadata md = OutgoingMetadata(ctx);
  md.emplace(key, value);
  return WithOutgoingMetadata(ctx, std::move(md));
}

// ---------------------------------------------------------------- server side

namespace {

// The synchronous server offers no notification when a call is cancelled, so
// one thread looks at the live calls a few times per tenth of a second and
// cancels the context of each call whose client has gone.
class CancelWatcher {
 public:
  static CancelWatcher& Get() {
    static CancelWatcher* w = new CancelWatcher();  // lives until exit, with its thread
    return *w;
  }

  uint64_t Add(grpc::ServerContext* sc, Context::CancelFunc cancel) {
    std::lock_guard<std::mutex> lock(mu_);
    // Ids start at 1 and go up, so an id is not given to a second call and a late Remove cannot
    // hit another call's entry.
    uint64_t id = ++next_;
    calls_.emplace(id, Entry{sc, std::move(cancel)});
    if (!started_) {
      started_ = true;
      // The thread is started by the first call, so a program that serves none has no watcher. It
      // may use `this` after being detached because the instance is not destroyed.
      std::thread([this] { Loop(); }).detach();
    }
    // A watcher that is already looking at calls finds this one at its next
    // look; only one that waits for a first call is woken.
    if (idle_) cv_.notify_one();
    return id;
  }

  // Once this returns, the watcher no longer touches the call's ServerContext, as it looks at it
  // only under the same mutex. A cancel function already taken out by Loop may still run
  // afterwards. An id that Loop has erased is simply not found.
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.erase(id);
  }

 private:
  struct Entry {
    grpc::ServerContext* sc;
    Context::CancelFunc cancel;
  };

  // Sleeps without a time limit while there are no calls, and otherwise looks at each of them
  // about every 20 ms. `idle_` is changed only under the mutex, so Add cannot miss a watcher that
  // is about to wait.
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      idle_ = true;
      cv_.wait(lock, [this] { return !calls_.empty(); });
      idle_ = false;
      std::vector<Context::CancelFunc> ended;
      for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->second.sc->IsCancelled()) {
          // A call cancelled because its deadline passed ends through its
          // own deadline, so that handlers see the deadline and not a
          // cancellation.
          if (it->second.sc->deadline() > std::chrono::system_clock::now())
            ended.push_back(std::move(it->second.cancel));
          // The entry goes in either case: a cancelled call stays cancelled, and looking again
          // would run its cancel function a second time.
          it = calls_.erase(it);
        } else {
          ++it;
        }
      }
      if (!ended.empty()) {
        // Cancel functions run code that waits on the contexts. With the mutex held they would
        // stall each call that starts or ends, and would deadlock if they came back to Add or
        // Remove.
        lock.unlock();
        for (auto& cancel : ended) cancel();
        lock.lock();
      }
      // The wait gives up the mutex, so calls can come and go meanwhile. Its length bounds the
      // delay: a client that leaves just after one look is noticed about 20 ms later, at the next.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, Entry> calls_;
  uint64_t next_ = 0;
  bool started_ = false;
  bool idle_ = false;  // the watcher waits for a call to watch
};

// The context of one incoming call; ends when the call's deadline passes, the
// client cancels or the call returns.
class CallScope {
 public:
  explicit CallScope(grpc::ServerContext* sc) {
    Context base = Context::Background();
    auto call = std::make_shared<IncomingCall>();
    call->sc = sc;
    call->md = ToMetadata(sc->client_metadata());
    // The conversion to a pointer to const is needed: IncomingOf asks for exactly this type.
    base = Context::WithValue(base, kIncomingKey, std::shared_ptr<const IncomingCall>(call));
    auto deadline = sc->deadline();
    // time_point::max() is how the framework says that the call has no deadline; no timer is set
    // up then.
    if (deadline != std::chrono::system_clock::time_point::max()) {
      // The deadline is a time on the system clock, while contexts count on a clock of their own,
      // so the time left is handed over and not the point in time.
      auto left = deadline - std::chrono::system_clock::now();
      auto [dctx, dcancel] = Context::WithTimeout(base, std::chrono::duration_cast<Context::Clock::duration>(left));
      base = dctx;
      cancels_.push_back(dcancel);
    }
    auto [cctx, ccancel] = Context::WithCancel(base);
    ctx_ = cctx;
    cancels_.push_back(ccancel);
    // Registered last, when the context is complete, since the watcher may cancel it from its own
    // thread at once. It gets the inner cancel function, so a client's cancellation is seen as one
    // and not as a passed deadline.
    watch_id_ = CancelWatcher::Get().Add(sc, ccancel);
  }
  ~CallScope() {
    // The watcher must let go first: `sc` belongs to the framework and may be gone soon after the
    // call returns. The cancel functions then end whatever the handler derived from the context.
    // The inner one may have been run by the watcher already, so it has to bear a second call.
    CancelWatcher::Get().Remove(watch_id_);
    for (auto& c : cancels_) c();
  }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  std::vector<Context::CancelFunc> cancels_;
  uint64_t watch_id_ = 0;
};

// Rethrowing is the only way to look into an exception_ptr. A null pointer and an exception not
// derived from std::exception both give the fixed text.
std::string ExceptionText(std::exception_ptr ex) {
  try {
    if (ex) std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

// Recurses as deep as the message nests, as serialising it does.
bool FindNonUTF8(const ProtoMessage& m, std::string* path) {
  namespace pb = google::protobuf;
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields gives only the fields that are set, so unset submessages are not entered and a
  // singular field found here has exactly one value to check.
  r->ListFields(m, &fields);
  std::string scratch;
  for (const pb::FieldDescriptor* f : fields) {
    // The framework holds the texts of proto3 messages to UTF-8 (a proto2
    // text may hold any bytes).
    const bool text =
        f->type() == pb::FieldDescriptor::TYPE_STRING && f->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3;
    // A map is a repeated field of entry messages, so its keys and values are checked through this
    // branch too. A bytes field is neither text nor nested and is skipped.
    const bool nested = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
    if (!text && !nested) continue;
    const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    // The field's name in the path, spelled only once a value is found.
    const auto name = [&](int i) {
      return f->is_repeated() ? f->name() + "[" + std::to_string(i) + "]" : f->name();
    };
    for (int i = 0; i < n; ++i) {
      if (text) {
        const std::string& v =
            f->is_repeated() ? r->GetRepeatedStringReference(m, f, i, &scratch) : r->GetStringReference(m, f, &scratch);
        if (!IsValidUTF8(v)) {
          *path = name(i);
          return true;
        }
        continue;
      }
      if (FindNonUTF8(f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f), path)) {
        *path = name(i) + "." + *path;
        return true;
      }
    }
  }
  return false;
}

// Presents the framework's stream, reached through the functions in RawServerStream, as the
// ServerStream that interceptors and handlers see. `sc_` is borrowed and must outlive the stream,
// which ServeStream ensures by keeping the stream local to the call.
class FrameworkServerStream final : public ServerStream {
 public:
  FrameworkServerStream(grpc::ServerContext* sc, const Context& ctx, RawServerStream raw)
      : sc_(sc), ctx_(ctx), raw_(std::move(raw)) {}
  const Context& context() const override { return ctx_; }
  Error SendMsg(const ProtoMessage& msg) override {
    // Checked before writing, so that the handler gets an error naming the field; a failed write
    // tells it only that the stream has ended.
    if (Error err = CheckTexts(msg, "reply")) return err;
    if (!raw_.write || !raw_.write(msg)) return EndOfStream();
    // The first message takes the initial metadata with it, so headers can no longer be changed,
    // even if SendHeader was not called.
    header_sent_ = true;
    return nullptr;
  }
  Error RecvMsg(ProtoMessage* msg) override {
    // A client that has finished sending and a connection that broke look the same here: the read
    // returns false for both.
    if (!raw_.read || !raw_.read(msg)) return EndOfStream();
    return nullptr;
  }
  Error SetHeader(const Metadata& md) override {
    if (header_sent_) return NewStatus(grpc::StatusCode::INTERNAL, "transport: the stream is done or SendHeader was already called");
    for (const auto& [k, v] : md) sc_->AddInitialMetadata(k, v);
    return nullptr;
  }
  Error SendHeader(const Metadata& md) override {
    // SetHeader also guards against a second SendHeader, as it refuses once the flag is set.
    if (Error err = SetHeader(md)) return err;
    if (raw_.send_initial_metadata) raw_.send_initial_metadata();
    header_sent_ = true;
    return nullptr;
  }
  void SetTrailer(const Metadata& md) override {
    // Trailers are added to those set before and go out with the final status, so this still works
    // after messages have been sent.
    for (const auto& [k, v] : md) sc_->AddTrailingMetadata(k, v);
  }

 private:
  grpc::ServerContext* sc_;
  Context ctx_;
  RawServerStream raw_;
  bool header_sent_ = false;
};

}  // namespace

// An empty result means that no text is at fault; a path that was found holds at least a field
// name.
std::string FirstNonUTF8Field(const ProtoMessage& msg) {
  std::string path;
  return FindNonUTF8(msg, &path) ? path : std::string();
}

Error CheckTexts(const ProtoMessage& msg, std::string_view what) {
  std::string path;
  if (!FindNonUTF8(msg, &path)) return nullptr;
  // A request is the caller's to mend; a reply is a fault of the server's.
  const bool request = what == "request";
  return message::WithMetadata(
      message::New(request ? "engine.grpcconnection.REQUEST_NOT_UTF8" : "engine.grpcconnection.REPLY_NOT_UTF8"),
      {{"message", msg.GetDescriptor()->full_name()}, {"field", path}});
}

Error DefaultPanicError(std::exception_ptr ex) { return errors::New("panic recovered: " + ExceptionText(ex)); }

// Turns an exception from further along the chain into a returned error, so interceptors placed
// before this one see an ordinary failure. What is thrown by those earlier ones, or by `handler`
// itself, passes it by and is caught in ServeUnary.
UnaryServerInterceptor RecoveryUnaryServerInterceptor(PanicHandler handler) {
  return [handler = std::move(handler)](const Context& ctx, const ProtoMessage& req, ProtoMessage* resp,
                                        const UnaryServerInfo&, const UnaryHandler& next) -> Error {
    try {
      return next(ctx, req, resp);
    } catch (...) {
      return handler(std::current_exception());
    }
  };
}

StreamServerInterceptor RecoveryStreamServerInterceptor(PanicHandler handler) {
  return [handler = std::move(handler)](ServerStream& stream, const StreamServerInfo&,
                                        const StreamHandler& next) -> Error {
    try {
      return next(stream);
    } catch (...) {
      return handler(std::current_exception());
    }
  };
}

namespace {

// Runs interceptor `i` and gives it a `next` that runs the rest. With two interceptors, index 0
// calls 1, which calls the handler at index 2; the results come back the other way. One that does
// not call `next` answers in place of the handler. `next` holds references to this frame, so it
// must not be kept after the interceptor returns.
Error RunUnaryChain(const std::vector<UnaryServerInterceptor>& chain, size_t i, const Context& ctx,
                    const ProtoMessage& req, ProtoMessage* resp, const UnaryServerInfo& info,
                    const UnaryHandler& handler) {
  if (i == chain.size()) return handler(ctx, req, resp);
  return chain[i](ctx, req, resp, info, [&](const Context& c, const ProtoMessage& r, ProtoMessage* out) {
    return RunUnaryChain(chain, i + 1, c, r, out, info, handler);
  });
}

// Works as RunUnaryChain does; an interceptor may pass on a stream of its own that wraps the one
// it was given.
Error RunStreamChain(const std::vector<StreamServerInterceptor>& chain, size_t i, ServerStream& stream,
                     const StreamServerInfo& info, const StreamHandler& handler) {
  if (i == chain.size()) return handler(stream);
  return chain[i](stream, info, [&](ServerStream& s) { return RunStreamChain(chain, i + 1, s, info, handler); });
}

}  // namespace

grpc::Status ServeUnary(const ServerOptions& opts, grpc::ServerContext* sc, const std::string& full_method,
                        const ProtoMessage& req, ProtoMessage* resp, const UnaryHandler& handler) {
  // Lives until the function returns, so the context ends on every way out, after the handler and
  // the interceptors are done.
  CallScope scope(sc);
  UnaryServerInfo info{full_method};
  Error err;
  try {
    err = RunUnaryChain(opts.unary, 0, scope.ctx(), req, resp, info, handler);
  } catch (...) {
    err = DefaultPanicError(std::current_exception());
  }
  // A reply the client could not read is an error of this server's, named.
  if (!err) err = CheckTexts(*resp, "reply");
  return ServerStatus(err);
}

namespace {

// A context with the call's metadata, nothing else.
Context IncomingContext(grpc::ServerContextBase& sc) {
  auto call = std::make_shared<IncomingCall>();
  // The context of a callback call is not a ServerContext, so the cast gives null. The peer is
  // then copied, as PeerOf has no context to ask later.
  call->sc = dynamic_cast<grpc::ServerContext*>(&sc);
  if (!call->sc) call->peer = sc.peer();
  call->md = ToMetadata(sc.client_metadata());
  return Context::WithValue(Context::Background(), kIncomingKey, std::shared_ptr<const IncomingCall>(call));
}

}  // namespace

// The caller must run the returned function when the call ends, and also when the client cancels:
// unlike CallScope, this does not register the call with the watcher. Only the deadline ends the
// context by itself.
std::pair<Context, Context::CancelFunc> CallbackCallContext(grpc::ServerContextBase& sc) {
  Context base = IncomingContext(sc);
  Context::CancelFunc deadlineCancel;
  auto deadline = sc.deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto left = deadline - std::chrono::system_clock::now();
    auto [dctx, dcancel] = Context::WithTimeout(base, std::chrono::duration_cast<Context::Clock::duration>(left));
    base = dctx;
    deadlineCancel = dcancel;
  }
  auto [ctx, cancel] = Context::WithCancel(base);
  // `cancel = cancel` makes a copy, since a structured binding cannot be captured by its plain
  // name before C++20. The deadline's function is empty for a call without a deadline, hence the
  // test.
  return {ctx, [cancel = cancel, deadlineCancel] {
            cancel();
            if (deadlineCancel) deadlineCancel();
          }};
}

bool MayReadRequest(const ServerOptions& opts, grpc::ServerContextBase& sc, const std::string& full_method) {
  if (!opts.read_request) return true;
  try {
    // Only yes or no comes out: the hook's error is dropped, and an exception counts as a refusal.
    return opts.read_request(IncomingContext(sc), full_method) == nullptr;
  } catch (...) {
    return false;
  }
}

// Runs the gates in their order and stops at the first error, whose status becomes the answer; an
// exception counts as an error. The gates' context carries metadata but neither deadline nor
// cancellation, so a gate that waits is not interrupted through it.
grpc::Status CheckBeforeRead(const ServerOptions& opts, grpc::ServerContextBase& sc, const std::string& full_method) {
  if (opts.before_read.empty()) return grpc::Status::OK;
  Context ctx = IncomingContext(sc);
  for (const auto& gate : opts.before_read) {
    Error err;
    try {
      err = gate(ctx, full_method);
    } catch (...) {
      err = DefaultPanicError(std::current_exception());
    }
    if (err) return ServerStatus(err);
  }
  return grpc::Status::OK;
}

grpc::Status ServeStream(const ServerOptions& opts, grpc::ServerContext* sc, const StreamServerInfo& info,
                         RawServerStream raw, const StreamHandler& handler) {
  CallScope scope(sc);
  FrameworkServerStream stream(sc, scope.ctx(), std::move(raw));
  Error err;
  try {
    err = RunStreamChain(opts.stream, 0, stream, info, handler);
  } catch (...) {
    err = DefaultPanicError(std::current_exception());
  }
  // Replies need no check here because SendMsg checks each one. A handler that read to the end
  // should return null: EndOfStream carries no status and would be answered as UNKNOWN.
  return ServerStatus(err);
}

// ---------------------------------------------------------------- client side

CancelLink::CancelLink(const Context& ctx, std::shared_ptr<grpc::ClientContext> cc) {
  // Held weakly, so that a callback registered on a long-lived context does not keep the finished
  // call's ClientContext alive.
  std::weak_ptr<grpc::ClientContext> weak = cc;
  // A passed deadline is the framework's own to report (DEADLINE_EXCEEDED);
  // only a cancellation is passed on.
  remove_ = ctx.AfterDone([weak, ctx] {
    if (ctx.Err() == errors::DeadlineExceeded()) return;
    if (auto c = weak.lock()) c->TryCancel();
  });
}

CancelLink::~CancelLink() {
  // Takes the callback off the context again; otherwise a context that serves many calls would
  // gather one for each.
  if (remove_) remove_();
}

bool IsLoopbackHost(std::string_view host) { return util::IsLoopbackAddressText(host); }

grpc_compression_algorithm LinkCallCompression(std::string_view host, bool tunnelled) {
  return !tunnelled && IsLoopbackHost(host) ? GRPC_COMPRESS_NONE : GRPC_COMPRESS_GZIP;
}

std::shared_ptr<grpc::ClientContext> NewClientContext(const Context& ctx, const CallOptions& opts) {
  auto cc = std::make_shared<grpc::ClientContext>();
  if (auto deadline = ctx.Deadline()) {
    // Moves the deadline between clocks by the time left: with 5 s to go on the context's clock,
    // the call's deadline is the system time now plus 5 s.
    auto left = *deadline - Context::Clock::now();
    cc->set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  for (const auto& [k, v] : OutgoingMetadata(ctx)) cc->AddMetadata(k, v);
  // An empty or unknown name sets nothing, which leaves the channel's own default in force.
  if (!opts.compression.empty()) {
    if (opts.compression == "identity") cc->set_compression_algorithm(GRPC_COMPRESS_NONE);
    else if (opts.compression == "gzip") cc->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    else if (opts.compression == "deflate") cc->set_compression_algorithm(GRPC_COMPRESS_DEFLATE);
  }
  return cc;
}

ClientConn::ClientConn(std::shared_ptr<grpc::Channel> channel, std::vector<UnaryClientInterceptor> unary,
                       std::vector<StreamClientInterceptor> stream)
    : channel_(std::move(channel)), unary_(std::move(unary)), stream_(std::move(stream)) {}

namespace {

// The client's counterpart of RunUnaryChain, with the same rule that `next` is valid only until
// the interceptor returns. An interceptor may call it more than once, for instance to try again.
Error RunClientUnary(const std::vector<UnaryClientInterceptor>& chain, size_t i, const Context& ctx,
                     const std::string& method, const ProtoMessage& req, ProtoMessage* reply,
                     const UnaryInvoker& last) {
  if (i == chain.size()) return last(ctx, method, req, reply);
  return chain[i](ctx, method, req, reply,
                  [&](const Context& c, const std::string& m, const ProtoMessage& r, ProtoMessage* out) {
                    return RunClientUnary(chain, i + 1, c, m, r, out, last);
                  });
}

Result<ClientStreamPtr> RunClientStream(const std::vector<StreamClientInterceptor>& chain, size_t i,
                                        const Context& ctx, const StreamDesc& desc, const std::string& method,
                                        const Streamer& last) {
  if (i == chain.size()) return last(ctx, desc, method);
  // An interceptor can also wrap the stream that `next` returns, and so see its later messages.
  return chain[i](ctx, desc, method, [&](const Context& c, const StreamDesc& d, const std::string& m) {
    return RunClientStream(chain, i + 1, c, d, m, last);
  });
}

// A unary call whose completion is looked for without sleeping for up to
// `spin`, then waited for. The same call as the typed stub's, made through
// the generic stub so that this thread polls its own queue.
grpc::Status SpinningUnaryCall(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* cc,
                               const std::string& method, const ProtoMessage& req, ProtoMessage* reply,
                               std::chrono::microseconds spin) {
  grpc::ByteBuffer request;
  bool own = false;
  grpc::Status st = grpc::GenericSerialize<grpc::ProtoBufferWriter, ProtoMessage>(req, &request, &own);
  if (!st.ok()) return st;
  // A queue for this call alone: the one event it can deliver is this call's completion, and no
  // other thread takes it.
  grpc::CompletionQueue cq;
  grpc::GenericStub stub(channel);
  grpc::ByteBuffer response;
  grpc::Status status;
  {
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> call = stub.PrepareUnaryCall(cc, method, request, &cq);
    call->StartCall();
    void* const done = call.get();
    // `response` and `status` are filled in when the completion is delivered, so they are declared
    // outside this block and outlive the reader.
    call->Finish(&response, &status, done);
    void* tag = nullptr;
    bool ok = false;
    const auto end = std::chrono::steady_clock::now() + spin;
    bool got = false;
    while (!got) {
      // A deadline of zero has long passed, so AsyncNext only looks and returns at once. It is
      // called before the clock is read, so there is at least one look however short `spin` is.
      got = cq.AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC)) == grpc::CompletionQueue::GOT_EVENT;
      if (got || std::chrono::steady_clock::now() >= end) break;
      // The server this call woke, when it is on the same machine, is often
      // queued on this processor and would wait for the whole spin: it runs
      // now if it is there, and the look goes on at once when nothing else
      // waits for the processor.
      (void)::sched_yield();
    }
    // Reached without an event once the spin has run out. With a spin of 50 us, a reply after 30
    // us is taken in the loop, while one after 200 us is slept for here. The call's own deadline
    // or a cancellation also ends this wait, as both complete the call.
    if (!got) got = cq.Next(&tag, &ok);
    if (!got || tag != done) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, "the call's completion queue ended without the call");
    }
  }
  // gRPC asks that a completion queue be shut down and emptied before it is destroyed; Next
  // returns false once nothing is left.
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  if (!status.ok()) return status;
  return grpc::GenericDeserialize<grpc::ProtoBufferReader, ProtoMessage>(&response, reply);
}

}  // namespace

Error ClientConn::Invoke(const Context& ctx, const std::string& method, const ProtoMessage& req,
                         ProtoMessage* reply, const CallOptions& opts, const RawUnaryCall& call) const {
  // Runs once for each time the chain reaches its end, so an interceptor that tries again gets a
  // new ClientContext, which gRPC does not allow to be reused. The method name it is handed is not
  // used: the call stays bound to the one given to Invoke.
  UnaryInvoker last = [&](const Context& c, const std::string&, const ProtoMessage& r, ProtoMessage* out) -> Error {
    // A context that has already ended sends nothing; the error gets the code that the framework
    // would report for it.
    if (Error err = c.Err()) return NewStatus(err == errors::DeadlineExceeded() ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                                                : grpc::StatusCode::CANCELLED,
                                              err->Text());
    if (Error err = CheckTexts(r, "request")) return err;
    auto cc = NewClientContext(c, opts);
    // Only when the caller named no compression: an explicit "gzip" is kept for a small request
    // too. A request of exactly the limit keeps the channel's default.
    if (opts.compression.empty() && r.ByteSizeLong() < kSmallestCompressedRequest) {
      cc->set_compression_algorithm(GRPC_COMPRESS_NONE);
    }
    // Declared after `cc`, so it is taken down first, and it covers the whole of the blocking call
    // below.
    CancelLink link(c, cc);
    const auto spin = opts.reply_spin.value_or(std::chrono::microseconds::zero());
    // Spinning needs both a positive time from the caller and a machine where it can pay;
    // otherwise the typed stub's blocking call is used.
    grpc::Status st = spin > std::chrono::microseconds::zero() && util::SpinningCanPay()
                          ? SpinningUnaryCall(channel_, cc.get(), method, r, out, spin)
                          : call(cc.get(), r, out);
    // Filled before the status is turned into an error, so a failed call hands over its metadata
    // too. If the call is tried again, the last attempt's values remain.
    if (opts.header) *opts.header = ToMetadata(cc->GetServerInitialMetadata());
    if (opts.trailer) *opts.trailer = ToMetadata(cc->GetServerTrailingMetadata());
    return FromStatus(st);
  };
  return RunClientUnary(unary_, 0, ctx, method, req, reply, last);
}

Result<ClientStreamPtr> ClientConn::NewStream(const Context& ctx, const StreamDesc& desc, const std::string& method,
                                              const CallOptions& opts, const RawOpen& open) const {
  Streamer last = [&](const Context& c, const StreamDesc&, const std::string&) -> Result<ClientStreamPtr> {
    if (Error err = c.Err()) return NewStatus(err == errors::DeadlineExceeded() ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                                                : grpc::StatusCode::CANCELLED,
                                              err->Text());
    return open(c, NewClientContext(c, opts));
  };
  return RunClientStream(stream_, 0, ctx, desc, method, last);
}

// ---------------------------------------------------------------- byte-buffer streams

ByteBufferClientStream::ByteBufferClientStream(Context ctx, std::shared_ptr<grpc::ClientContext> cc,
                                               std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> s,
                                               CallOptions opts)
    : ctx_(std::move(ctx)), cc_(std::move(cc)), s_(std::move(s)), opts_(std::move(opts)), link_(ctx_, cc_) {}

ByteBufferClientStream::~ByteBufferClientStream() {
  if (!finished_) {
    // Without the cancellation the reads below would go on until the server ended the stream by
    // itself. Finish then completes the call as the synchronous reader requires; its status is of
    // no use to anyone and is dropped.
    cc_->TryCancel();
    grpc::ByteBuffer drain;
    while (s_->Read(&drain)) drain.Clear();
    s_->Finish();
  }
}

Error ByteBufferClientStream::RecvBytes(grpc::ByteBuffer* out) {
  // Finish may be called only once on a stream, so its outcome is kept and given again to each
  // later read.
  if (finished_) return final_;
  if (s_->Read(out)) return nullptr;
  // A false Read says only that no message follows; Finish tells a clean end, reported as
  // EndOfStream, from a failure, reported with its status.
  grpc::Status st = s_->Finish();
  finished_ = true;
  final_ = st.ok() ? EndOfStream() : FromStatus(st);
  // Must come after `finished_` is set, since Trailer returns nothing before that.
  if (opts_.trailer) *opts_.trailer = Trailer();
  return final_;
}

Error ByteBufferClientStream::SendMsg(const ProtoMessage&) {
  // The stream only reads: it wraps a ClientReader, whose single request was given when it was
  // opened.
  return NewStatus(grpc::StatusCode::INTERNAL, "SendMsg called after CloseSend");
}

Error ByteBufferClientStream::RecvMsg(ProtoMessage* msg) {
  grpc::ByteBuffer buf;
  if (Error err = RecvBytes(&buf)) return err;
  msg->Clear();
  // A message that does not parse does not end the stream: `finished_` stays as it was, and the
  // next call reads the message after it.
  if (!grpc::SerializationTraits<ProtoMessage>::Deserialize(&buf, msg).ok())
    return NewStatus(grpc::StatusCode::INTERNAL, "cannot parse the received message as " + msg->GetTypeName());
  return nullptr;
}

Result<Metadata> ByteBufferClientStream::Header() {
  if (!header_read_) {
    s_->WaitForInitialMetadata();
    header_read_ = true;
  }
  return ToMetadata(cc_->GetServerInitialMetadata());
}

Metadata ByteBufferClientStream::Trailer() {
  // Trailers arrive with the final status, so until RecvBytes has met the end there are none to
  // give.
  if (!finished_) return {};
  return ToMetadata(cc_->GetServerTrailingMetadata());
}

}  // namespace lumetra::rpc
