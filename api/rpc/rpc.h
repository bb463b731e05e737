#pragma once
// Call plumbing shared by the engine's gRPC servers and clients. Handlers and
// interceptors work with `Error` values and a `Context` per call, as the rest
// of the engine does; this layer turns them into gRPC statuses on the way out
// and back into errors on the way in.
//
// Server side: a call runs through a chain of interceptors (the first one is
// the outermost) around its handler; the error the chain returns becomes the
// call's status (ServerStatus). Client side: a call runs through a chain of
// client interceptors around the invoker that performs it; a failed status
// reaches the caller as a StatusError.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::rpc {

using ProtoMessage = google::protobuf::Message;
// Call metadata: keys in lower case; binary keys end in "-bin" and carry raw
// bytes (the framework encodes them on the wire).
using Metadata = std::multimap<std::string, std::string>;

// ---------------------------------------------------------------- statuses

// The name of a status code as the framework spells it ("FailedPrecondition");
// "Code(<n>)" for a number it does not know.
std::string CodeName(uint32_t code);

// A failed gRPC status as an error value. `details` is the serialised
// google.rpc.Status that travels in the "grpc-status-details-bin" trailer
// (empty when the status has no details).
class StatusError final : public ErrorValue {
 public:
  StatusError(grpc::StatusCode code, std::string message, std::string details = {});
  // For code numbers the framework does not name.
  StatusError(uint32_t code, std::string message, std::string details = {});

  grpc::StatusCode Code() const { return static_cast<grpc::StatusCode>(code_); }
  uint32_t CodeNumber() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::string& DetailsBytes() const { return details_; }
  // The detail messages, each still packed. Empty when there are none or the
  // serialised details cannot be read.
  std::vector<google::protobuf::Any> Details() const;
  grpc::Status ToStatus() const { return grpc::Status(Code(), message_, details_); }

  // "rpc error: code = <name> desc = <message>"
  std::string Text() const override;
  std::optional<uint32_t> GrpcStatusCode() const override { return code_; }

 private:
  uint32_t code_;
  std::string message_;
  std::string details_;
};

// A status error; null for code OK.
Error NewStatus(grpc::StatusCode code, std::string message);
// A status error with detail messages (each is packed into an Any).
Error NewStatusWithDetails(grpc::StatusCode code, std::string message,
                           const std::vector<const ProtoMessage*>& details);
// The error form of a received status; null for OK.
Error FromStatus(const grpc::Status& status);

// What the status of an error is, as the framework reads it: the error itself
// when it is a StatusError; otherwise the first StatusError wrapped in its
// tree, with the outer error's whole text as message. Null when the tree holds
// no status.
std::shared_ptr<const StatusError> StatusOf(const Error& err);

// The status a server answers with when a call returns `err`: OK for no
// error; the status the error carries; CANCELLED or DEADLINE_EXCEEDED for the
// errors of an ended context; UNKNOWN with the error's text otherwise.
grpc::Status ServerStatus(const Error& err);

// Protocol-buffer text fields must be well-formed UTF-8: the checks and the
// repair of texts before they are sent.
using util::IsValidUTF8;
using util::ToValidUTF8;

// The first text field of `msg`, nested messages, lists and maps included,
// whose value is not valid UTF-8, by its path from `msg`
// ("entries[2].path", "env[0].value"); empty when every text is valid.
std::string FirstNonUTF8Field(const ProtoMessage& msg);
// The catalogue error naming that field when `msg` holds one (a message the
// framework would send with a warning line and its peer could not read),
// null otherwise. `what` is "request" (the caller's to mend) or "reply" (a
// fault of the server's).
Error CheckTexts(const ProtoMessage& msg, std::string_view what);

// The end of a stream: returned by RecvMsg once the peer has finished.
const Error& EndOfStream();
bool IsEndOfStream(const Error& err);

// ---------------------------------------------------------------- call metadata in contexts

// Metadata of the incoming call that `ctx` belongs to; null outside a call.
const Metadata* IncomingMetadata(const Context& ctx);
// The framework's context of the incoming call, for trailers and peer
// information; null outside a call.
grpc::ServerContext* ServerContextOf(const Context& ctx);
// The peer of the incoming call `ctx` was made for, as the framework names
// it (any server API); empty outside a call.
std::string PeerOf(const Context& ctx);
// Adds a trailer to the incoming call of `ctx`; false outside a call.
bool SetTrailer(const Context& ctx, const std::string& key, const std::string& value);

// Metadata that calls made with the returned context send; it replaces what
// `ctx` carried before.
Context WithOutgoingMetadata(const Context& ctx, Metadata md);
// The outgoing metadata of `ctx` (empty when none was set).
Metadata OutgoingMetadata(const Context& ctx);
// Adds one pair to the outgoing metadata.
Context AppendToOutgoingMetadata(const Context& ctx, const std::string& key, const std::string& value);

// ---------------------------------------------------------------- server side

struct UnaryServerInfo {
  std::string full_method;  // "/quarv.Quarv/GetVersion"
};

struct StreamServerInfo {
  std::string full_method;
  bool is_client_stream = false;
  bool is_server_stream = false;
};

// The server's side of a streaming call.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual const Context& context() const = 0;
  virtual Error SendMsg(const ProtoMessage& msg) = 0;
  // The next client message; EndOfStream() once the client has closed its
  // side (at once on a call whose client does not stream).
  virtual Error RecvMsg(ProtoMessage* msg) = 0;
  // Header metadata sent with the first response (or by SendHeader).
  virtual Error SetHeader(const Metadata& md) = 0;
  virtual Error SendHeader(const Metadata& md) = 0;
  virtual void SetTrailer(const Metadata& md) = 0;
};

// A stream that behaves as `inner` except that its context is `ctx`.
class ServerStreamWithContext final : public ServerStream {
 public:
  ServerStreamWithContext(ServerStream& inner, Context ctx) : inner_(inner), ctx_(std::move(ctx)) {}
  const Context& context() const override { return ctx_; }
  Error SendMsg(const ProtoMessage& msg) override { return inner_.SendMsg(msg); }
  Error RecvMsg(ProtoMessage* msg) override { return inner_.RecvMsg(msg); }
  Error SetHeader(const Metadata& md) override { return inner_.SetHeader(md); }
  Error SendHeader(const Metadata& md) override { return inner_.SendHeader(md); }
  void SetTrailer(const Metadata& md) override { inner_.SetTrailer(md); }

 private:
  ServerStream& inner_;
  Context ctx_;
};

using UnaryHandler = std::function<Error(const Context& ctx, const ProtoMessage& req, ProtoMessage* resp)>;
using UnaryServerInterceptor = std::function<Error(const Context& ctx, const ProtoMessage& req, ProtoMessage* resp,
                                                   const UnaryServerInfo& info, const UnaryHandler& handler)>;
using StreamHandler = std::function<Error(ServerStream& stream)>;
using StreamServerInterceptor =
    std::function<Error(ServerStream& stream, const StreamServerInfo& info, const StreamHandler& handler)>;

// A check of a call made on its metadata alone, before any of its messages
// is read (and so before a compressed message is inflated); null lets the
// call go on.
using CallGate = std::function<Error(const Context& ctx, const std::string& full_method)>;

class AsyncQueue;

// The interceptors of a server, the first of each list outermost.
struct ServerOptions {
  std::vector<UnaryServerInterceptor> unary;
  std::vector<StreamServerInterceptor> stream;
  // Run in order before the call reads its first message, by the services
  // that read their requests themselves; the first refusal ends the call
  // with its status.
  std::vector<CallGate> before_read{};
  // For a method that any caller may call: whether the service reads the
  // call's request. A call it refuses is served as if its request were
  // empty, so that its message (compressed or not) is never read. Unset:
  // every request is read.
  CallGate read_request{};
  // Where a service serves the calls that wait without a thread (a lock's
  // holders); unset: on the framework's callback API.
  std::shared_ptr<AsyncQueue> async{};
};

// Runs the gates of `opts` for a call that has read nothing yet: OK when
// every gate lets it in, the first refusal's status otherwise. The gates'
// context carries the call's incoming metadata (and, for a call of the
// synchronous API, its server context).
grpc::Status CheckBeforeRead(const ServerOptions& opts, grpc::ServerContextBase& sc, const std::string& full_method);

// Whether `opts` let the service read the request of a call of
// `full_method` (see ServerOptions::read_request).
bool MayReadRequest(const ServerOptions& opts, grpc::ServerContextBase& sc, const std::string& full_method);

// The context of a call of the callback API: it carries the call's incoming
// metadata, ends when the call's deadline passes, and is cancelled by the
// returned function (which the call's reactor runs when the call is
// cancelled or done).
std::pair<Context, Context::CancelFunc> CallbackCallContext(grpc::ServerContextBase& sc);

// What a recovered panic becomes; given the exception caught.
using PanicHandler = std::function<Error(std::exception_ptr)>;
// "panic recovered: <what>" for a std::exception, "panic recovered: unknown
// exception" for anything else.
Error DefaultPanicError(std::exception_ptr ex);
// Interceptors that turn an exception thrown by the rest of the chain or the
// handler into the call's error, so that the server goes on serving.
UnaryServerInterceptor RecoveryUnaryServerInterceptor(PanicHandler handler = DefaultPanicError);
StreamServerInterceptor RecoveryStreamServerInterceptor(PanicHandler handler = DefaultPanicError);

// Runs one unary call: the call's context (deadline, cancellation, incoming
// metadata) is made from `sc`, the chain of `opts` runs around `handler`, and
// the resulting error becomes the status. An exception that escapes the chain
// is answered with UNKNOWN "panic recovered: ...".
grpc::Status ServeUnary(const ServerOptions& opts, grpc::ServerContext* sc, const std::string& full_method,
                        const ProtoMessage& req, ProtoMessage* resp, const UnaryHandler& handler);

// The framework's stream operations of one call, without their message types.
struct RawServerStream {
  std::function<bool(const ProtoMessage&)> write;  // false when the stream is broken
  std::function<bool(ProtoMessage*)> read;         // false at the end of the client's messages
  std::function<void()> send_initial_metadata;
};

// Runs one streaming call in the same way.
grpc::Status ServeStream(const ServerOptions& opts, grpc::ServerContext* sc, const StreamServerInfo& info,
                         RawServerStream raw, const StreamHandler& handler);

// Adapters from the framework's typed streams.
template <typename Resp>
RawServerStream RawFromWriter(grpc::ServerWriterInterface<Resp>* w) {
  RawServerStream raw;
  raw.write = [w](const ProtoMessage& m) {
    if (auto* typed = dynamic_cast<const Resp*>(&m)) return w->Write(*typed);
    Resp copy;
    if (!copy.ParseFromString(m.SerializeAsString())) return false;
    return w->Write(copy);
  };
  raw.send_initial_metadata = [w] { w->SendInitialMetadata(); };
  return raw;
}

template <typename Resp, typename Req>
RawServerStream RawFromReaderWriter(grpc::ServerReaderWriterInterface<Resp, Req>* rw) {
  RawServerStream raw;
  raw.write = [rw](const ProtoMessage& m) {
    if (auto* typed = dynamic_cast<const Resp*>(&m)) return rw->Write(*typed);
    Resp copy;
    if (!copy.ParseFromString(m.SerializeAsString())) return false;
    return rw->Write(copy);
  };
  raw.read = [rw](ProtoMessage* m) {
    if (auto* typed = dynamic_cast<Req*>(m)) return rw->Read(typed);
    Req tmp;
    if (!rw->Read(&tmp)) return false;
    m->Clear();
    return m->ParseFromString(tmp.SerializeAsString());
  };
  raw.send_initial_metadata = [rw] { rw->SendInitialMetadata(); };
  return raw;
}

// Typed server-side views of a stream, as handlers use them.
template <typename Resp>
class ServerWriter {
 public:
  explicit ServerWriter(ServerStream& s) : s_(s) {}
  Error Send(const Resp& m) { return s_.SendMsg(m); }
  const Context& context() const { return s_.context(); }
  Error SetHeader(const Metadata& md) { return s_.SetHeader(md); }
  Error SendHeader(const Metadata& md) { return s_.SendHeader(md); }
  void SetTrailer(const Metadata& md) { s_.SetTrailer(md); }
  ServerStream& stream() { return s_; }

 private:
  ServerStream& s_;
};

template <typename Resp, typename Req>
class ServerReaderWriter {
 public:
  explicit ServerReaderWriter(ServerStream& s) : s_(s) {}
  Error Send(const Resp& m) { return s_.SendMsg(m); }
  Result<Req> Recv() {
    Req m;
    if (Error err = s_.RecvMsg(&m)) return err;
    return m;
  }
  const Context& context() const { return s_.context(); }
  Error SetHeader(const Metadata& md) { return s_.SetHeader(md); }
  Error SendHeader(const Metadata& md) { return s_.SendHeader(md); }
  void SetTrailer(const Metadata& md) { s_.SetTrailer(md); }
  ServerStream& stream() { return s_; }

 private:
  ServerStream& s_;
};

// ---------------------------------------------------------------- client side

// Per-call options: where to put the server's header and trailer metadata.
struct CallOptions {
  Metadata* header = nullptr;
  Metadata* trailer = nullptr;
  // Compression algorithm name for the call's messages ("identity" for none);
  // empty keeps the channel's default, except for a unary call whose request
  // is smaller than kSmallestCompressedRequest: that one goes uncompressed.
  std::string compression;
  // How long a unary call looks for its reply without sleeping before it
  // waits to be woken. A reply that comes within it is taken as it arrives,
  // without the wake-up of an idle processor; between looks the caller
  // offers its processor to any thread queued on it (the server's, when it
  // runs on this machine). Nothing changes where fewer than four processors
  // may run the caller. Unset: the method's default
  // (its service's client says which calls have one), none for the others.
  std::optional<std::chrono::microseconds> reply_spin;
};

// Below this size a unary request goes uncompressed whatever the channel's
// default: it travels in one packet either way, and setting up gzip's
// 256 KiB of state costs the caller more than the few bytes it could save.
inline constexpr size_t kSmallestCompressedRequest = 1024;

// Whether `host` is this machine's loopback interface: "localhost", an IPv4
// address in 127.0.0.0/8 (also IPv4-mapped, ::ffff:127.0.0.1) or ::1, bare or
// in square brackets.
bool IsLoopbackHost(std::string_view host);

// The call compression a connection's channel uses by default. A channel
// straight to the loopback interface sends calls as they are: there a
// message costs one memory copy, and gzip would spend more processor time on
// it than the copy takes. A channel to another host or through a tunnel (an
// SSH session, an ADB forward) keeps gzip, whose smaller messages can pay on
// a link of network or USB speed. Either way a call may ask for an algorithm
// of its own (CallOptions::compression), and every message tells the peer
// its encoding, so both kinds of call are valid on the same server.
grpc_compression_algorithm LinkCallCompression(std::string_view host, bool tunnelled);

// The client's side of a streaming call.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  virtual const Context& context() const = 0;
  // EndOfStream() when the stream is broken; the reason comes from RecvMsg.
  virtual Error SendMsg(const ProtoMessage& msg) = 0;
  // The next server message; EndOfStream() once the server has finished with
  // OK, the status error otherwise.
  virtual Error RecvMsg(ProtoMessage* msg) = 0;
  virtual Error CloseSend() = 0;
  // The server's header metadata (waits for it).
  virtual Result<Metadata> Header() = 0;
  // The server's trailer metadata; complete once RecvMsg has returned an error.
  virtual Metadata Trailer() = 0;
};

struct StreamDesc {
  std::string stream_name;
  bool server_streams = false;
  bool client_streams = false;
};

using UnaryInvoker =
    std::function<Error(const Context& ctx, const std::string& method, const ProtoMessage& req, ProtoMessage* reply)>;
using UnaryClientInterceptor = std::function<Error(const Context& ctx, const std::string& method,
                                                   const ProtoMessage& req, ProtoMessage* reply,
                                                   const UnaryInvoker& invoker)>;
using ClientStreamPtr = std::shared_ptr<ClientStream>;
using Streamer =
    std::function<Result<ClientStreamPtr>(const Context& ctx, const StreamDesc& desc, const std::string& method)>;
using StreamClientInterceptor = std::function<Result<ClientStreamPtr>(
    const Context& ctx, const StreamDesc& desc, const std::string& method, const Streamer& streamer)>;

// A client connection: a channel with its client interceptors.
class ClientConn {
 public:
  explicit ClientConn(std::shared_ptr<grpc::Channel> channel, std::vector<UnaryClientInterceptor> unary = {},
                      std::vector<StreamClientInterceptor> stream = {});

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  // Performs a unary call: the chain runs around `call`, which the innermost
  // invoker runs on a framework context prepared from `ctx` (deadline,
  // outgoing metadata, cancellation). A call with a reply spin (CallOptions)
  // is made on the same context by the full name `method` instead, through
  // a queue that the calling thread polls.
  using RawUnaryCall = std::function<grpc::Status(grpc::ClientContext*, const ProtoMessage& req, ProtoMessage* reply)>;
  Error Invoke(const Context& ctx, const std::string& method, const ProtoMessage& req, ProtoMessage* reply,
               const CallOptions& opts, const RawUnaryCall& call) const;

  // Opens a stream: the chain runs around `open`, which gets a framework
  // context prepared from `ctx` and returns the stream.
  using RawOpen =
      std::function<Result<ClientStreamPtr>(const Context& ctx, std::shared_ptr<grpc::ClientContext> cc)>;
  Result<ClientStreamPtr> NewStream(const Context& ctx, const StreamDesc& desc, const std::string& method,
                                    const CallOptions& opts, const RawOpen& open) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::vector<UnaryClientInterceptor> unary_;
  std::vector<StreamClientInterceptor> stream_;
};

// Prepares a framework context for a call made with `ctx`.
std::shared_ptr<grpc::ClientContext> NewClientContext(const Context& ctx, const CallOptions& opts);

// Keeps a framework client context cancelled together with `ctx` while the
// returned object lives.
class CancelLink {
 public:
  CancelLink() = default;
  CancelLink(const Context& ctx, std::shared_ptr<grpc::ClientContext> cc);
  ~CancelLink();
  CancelLink(const CancelLink&) = delete;
  CancelLink& operator=(const CancelLink&) = delete;

 private:
  std::function<void()> remove_;
};

// A ClientStream over the framework's typed streams. `Stream` is a
// grpc::ClientReader<Resp> (server streaming) or grpc::ClientReaderWriter<Req,
// Resp> (both directions).
template <typename Req, typename Resp, typename Stream>
class TypedClientStream final : public ClientStream {
 public:
  TypedClientStream(Context ctx, std::shared_ptr<grpc::ClientContext> cc, std::unique_ptr<Stream> s,
                    CallOptions opts)
      : ctx_(std::move(ctx)), cc_(std::move(cc)), s_(std::move(s)), opts_(opts), link_(ctx_, cc_) {}

  ~TypedClientStream() override {
    if (!finished_) {
      cc_->TryCancel();
      Resp drain;
      while (s_->Read(&drain)) {
      }
      s_->Finish();
    }
  }

  const Context& context() const override { return ctx_; }

  Error SendMsg(const ProtoMessage& msg) override {
    if constexpr (std::is_same_v<Req, void>) {
      (void)msg;
      return NewStatus(grpc::StatusCode::INTERNAL, "SendMsg called after CloseSend");
    } else {
      if (send_closed_) return NewStatus(grpc::StatusCode::INTERNAL, "SendMsg called after CloseSend");
      if (Error err = CheckTexts(msg, "request")) return err;
      bool ok;
      if (auto* typed = dynamic_cast<const Req*>(&msg)) {
        ok = s_->Write(*typed);
      } else {
        Req copy;
        if (!copy.ParseFromString(msg.SerializeAsString()))
          return NewStatus(grpc::StatusCode::INTERNAL, "message type does not match the stream");
        ok = s_->Write(copy);
      }
      return ok ? Error() : EndOfStream();
    }
  }

  Error RecvMsg(ProtoMessage* msg) override {
    if (finished_) return final_;
    bool ok;
    if (auto* typed = dynamic_cast<Resp*>(msg)) {
      ok = s_->Read(typed);
    } else {
      Resp tmp;
      ok = s_->Read(&tmp);
      if (ok) {
        msg->Clear();
        ok = msg->ParseFromString(tmp.SerializeAsString());
      }
    }
    if (ok) return nullptr;
    grpc::Status st = s_->Finish();
    finished_ = true;
    final_ = st.ok() ? EndOfStream() : FromStatus(st);
    if (opts_.trailer) *opts_.trailer = Trailer();
    return final_;
  }

  Error CloseSend() override {
    if constexpr (!std::is_same_v<Req, void>) {
      if (!send_closed_) {
        send_closed_ = true;
        s_->WritesDone();
      }
    }
    return nullptr;
  }

  Result<Metadata> Header() override {
    if (!header_read_) {
      s_->WaitForInitialMetadata();
      header_read_ = true;
    }
    return CopyMetadata(cc_->GetServerInitialMetadata());
  }

  Metadata Trailer() override {
    if (!finished_) return {};
    return CopyMetadata(cc_->GetServerTrailingMetadata());
  }

 private:
  static Metadata CopyMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
    Metadata out;
    for (const auto& [k, v] : md) out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    return out;
  }

  Context ctx_;
  std::shared_ptr<grpc::ClientContext> cc_;
  std::unique_ptr<Stream> s_;
  CallOptions opts_;
  CancelLink link_;
  bool send_closed_ = std::is_same_v<Req, void>;
  bool header_read_ = false;
  bool finished_ = false;
  Error final_;
};

// The client's side of a server stream whose messages are kept as the
// framework received them, still serialised, so that a reader can take
// their bytes without parsing them into a message first. RecvMsg parses, as
// on any other stream.
class ByteBufferClientStream final : public ClientStream {
 public:
  ByteBufferClientStream(Context ctx, std::shared_ptr<grpc::ClientContext> cc,
                         std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> s, CallOptions opts);
  ~ByteBufferClientStream() override;

  const Context& context() const override { return ctx_; }
  // The next message as received; EndOfStream() once the server has
  // finished with OK, the status error otherwise (as RecvMsg).
  Error RecvBytes(grpc::ByteBuffer* out);
  Error SendMsg(const ProtoMessage& msg) override;
  // INTERNAL when the bytes are no message of the type of `msg`.
  Error RecvMsg(ProtoMessage* msg) override;
  Error CloseSend() override { return nullptr; }
  Result<Metadata> Header() override;
  Metadata Trailer() override;

 private:
  Context ctx_;
  std::shared_ptr<grpc::ClientContext> cc_;
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> s_;
  CallOptions opts_;
  CancelLink link_;
  bool header_read_ = false;
  bool finished_ = false;
  Error final_;
};

// Typed client-side views of a stream, as callers use them.
template <typename Resp>
class StreamReader {
 public:
  explicit StreamReader(ClientStreamPtr s) : s_(std::move(s)) {}
  // The next message; EndOfStream() after the last one.
  Result<Resp> Recv() {
    Resp m;
    if (Error err = s_->RecvMsg(&m)) return err;
    return m;
  }
  ClientStream& stream() { return *s_; }

 private:
  ClientStreamPtr s_;
};

template <typename Req, typename Resp>
class BidiStream {
 public:
  explicit BidiStream(ClientStreamPtr s) : s_(std::move(s)) {}
  Error Send(const Req& m) { return s_->SendMsg(m); }
  Result<Resp> Recv() {
    Resp m;
    if (Error err = s_->RecvMsg(&m)) return err;
    return m;
  }
  Error CloseSend() { return s_->CloseSend(); }
  ClientStream& stream() { return *s_; }

 private:
  ClientStreamPtr s_;
};

// Opens a server-streaming call of `stream_name` (full name `full_method`):
// `open_fn(cc, req)` gives the framework's reader, which sends the request
// and half-closes as it opens; the returned reader yields the responses.
template <typename Req, typename Resp, typename OpenFn>
Result<std::shared_ptr<StreamReader<Resp>>> OpenServerStream(const ClientConn& conn, const Context& ctx,
                                                             const std::string& stream_name,
                                                             const std::string& full_method, const Req& req,
                                                             const CallOptions& opts, OpenFn open_fn) {
  StreamDesc desc{stream_name, true, false};
  auto opened = conn.NewStream(
      ctx, desc, full_method, opts,
      [&](const Context& c, std::shared_ptr<grpc::ClientContext> cc) -> Result<ClientStreamPtr> {
        if (Error err = CheckTexts(req, "request")) return err;
        auto reader = open_fn(cc.get(), req);
        return ClientStreamPtr(
            std::make_shared<TypedClientStream<void, Resp, grpc::ClientReader<Resp>>>(c, cc, std::move(reader), opts));
      });
  if (!opened.ok()) return opened.error();
  return std::make_shared<StreamReader<Resp>>(*opened);
}

// Copies the framework's metadata view into a Metadata map.
Metadata ToMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md);

}  // namespace lumetra::rpc
