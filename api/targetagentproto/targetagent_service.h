#pragma once
// The target agent's service `TargetAgent` on top of the generated gRPC code:
// the handler interface `TargetAgentServer` with its unimplemented base, the
// typed streams, the registration that serves a handler through interceptor
// chains, and the client `TargetAgentClient`. The messages are generated
// without a package, so their C++ names are global (`::StartProcessRequest`).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/rpc/rpc.h"
#include "api/targetagentproto/targetagent.grpc.pb.h"
#include "api/targetagentproto/targetagent.pb.h"

namespace lumetra::targetagentproto {

inline constexpr const char* kServiceName = "TargetAgent";
inline constexpr const char* kSchemaFile = "targetagentproto/targetagent.proto";

using Empty = ::google::protobuf::Empty;

// The 21 unary methods in declaration order: X(Method, Request, Response).
#define LUMETRA_TARGETAGENT_UNARY_METHODS(X)                                       \
  X(GetVersion, ::google::protobuf::Empty, ::GetVersionResponse)                   \
  X(Shutdown, ::ShutdownRequest, ::google::protobuf::Empty)                        \
  X(ElevatePrivileges, ::ElevatePrivilegesRequest, ::ElevatePrivilegesResponse)    \
  X(GetPrivilegeInfo, ::google::protobuf::Empty, ::GetPrivilegeInfoResponse)       \
  X(StartProcess, ::StartProcessRequest, ::StartProcessResponse)                   \
  X(ReleaseProcessHandles, ::ReleaseProcessHandlesRequest, ::google::protobuf::Empty) \
  X(ExecCommand, ::ExecCommandRequest, ::CommandResult)                            \
  X(KillProcess, ::KillProcessRequest, ::google::protobuf::Empty)                  \
  X(InterruptProcess, ::InterruptProcessRequest, ::google::protobuf::Empty)        \
  X(WaitProcess, ::WaitProcessRequest, ::WaitProcessResponse)                      \
  X(CreateTempDir, ::google::protobuf::Empty, ::TempDir)                           \
  X(Mkdir, ::MkdirRequest, ::google::protobuf::Empty)                              \
  X(Rm, ::RmRequest, ::google::protobuf::Empty)                                    \
  X(MakeWritable, ::MakeWritableRequest, ::google::protobuf::Empty)                \
  X(Chown, ::ChownRequest, ::google::protobuf::Empty)                              \
  X(ListFiles, ::ListFilesRequest, ::ListFilesResponse)                            \
  X(GetTargetInfo, ::google::protobuf::Empty, ::TargetInfo)                        \
  X(ListProcesses, ::google::protobuf::Empty, ::ProcessList)                       \
  X(ListAndroidPackages, ::google::protobuf::Empty, ::AndroidPackageList)          \
  X(SetAffinity, ::AffinityRequest, ::google::protobuf::Empty)                     \
  X(WriteToStdin, ::StdinChunk, ::google::protobuf::Empty)

// The five server streams: X(Method, Request, Response message of the stream).
#define LUMETRA_TARGETAGENT_SERVER_STREAMS(X)          \
  X(RetrieveFile, ::FileRequest, ::FileContent)        \
  X(StreamStdout, ::ProcessStreamRequest, ::StreamChunk) \
  X(StreamStderr, ::ProcessStreamRequest, ::StreamChunk) \
  X(StreamLogs, ::google::protobuf::Empty, ::LogEntry) \
  X(HoldLock, ::google::protobuf::Empty, ::LockGranted)

// "/TargetAgent/<method>"
std::string FullMethod(const std::string& method);

// The error of a method that an implementation does not provide:
// UNIMPLEMENTED "method <method> not implemented".
Error Unimplemented(const std::string& method);

// ---------------------------------------------------------------- typed streams

using TargetAgent_RetrieveFileServer = rpc::ServerWriter<::FileContent>;
using TargetAgent_StreamStdoutServer = rpc::ServerWriter<::StreamChunk>;
using TargetAgent_StreamStderrServer = rpc::ServerWriter<::StreamChunk>;
using TargetAgent_StreamLogsServer = rpc::ServerWriter<::LogEntry>;
using TargetAgent_HoldLockServer = rpc::ServerWriter<::LockGranted>;

// The server's side of StoreFile: receive until the client's end of stream,
// then answer once.
class TargetAgent_StoreFileServer {
 public:
  explicit TargetAgent_StoreFileServer(rpc::ServerStream& s) : s_(s) {}
  // The next item; rpc::EndOfStream() once the client has half-closed.
  Result<::StoreRequest> Recv();
  // The one answer of the call.
  Error SendAndClose(const Empty& resp) { return s_.SendMsg(resp); }
  const Context& context() const { return s_.context(); }
  Error SetHeader(const rpc::Metadata& md) { return s_.SetHeader(md); }
  Error SendHeader(const rpc::Metadata& md) { return s_.SendHeader(md); }
  void SetTrailer(const rpc::Metadata& md) { s_.SetTrailer(md); }
  rpc::ServerStream& stream() { return s_; }

 private:
  rpc::ServerStream& s_;
};

using TargetAgent_RetrieveFileClient = rpc::StreamReader<::FileContent>;
using TargetAgent_StreamStdoutClient = rpc::StreamReader<::StreamChunk>;
using TargetAgent_StreamStderrClient = rpc::StreamReader<::StreamChunk>;
using TargetAgent_StreamLogsClient = rpc::StreamReader<::LogEntry>;
using TargetAgent_HoldLockClient = rpc::StreamReader<::LockGranted>;

// The client's side of StoreFile: send the items, then CloseAndRecv.
class TargetAgent_StoreFileClient {
 public:
  explicit TargetAgent_StoreFileClient(rpc::ClientStreamPtr s) : s_(std::move(s)) {}
  Error Send(const ::StoreRequest& m) { return s_->SendMsg(m); }
  // Half-closes, then receives the one answer or the call's error.
  Result<Empty> CloseAndRecv();
  rpc::ClientStream& stream() { return *s_; }

 private:
  rpc::ClientStreamPtr s_;
};

// ---------------------------------------------------------------- server

// What the agent implements. Every implementation derives from
// UnimplementedTargetAgentServer, so that a method it leaves out answers
// UNIMPLEMENTED.
class TargetAgentServer {
 public:
  virtual ~TargetAgentServer() = default;
#define LUMETRA_TARGETAGENT_DECLARE(Method, Req, Resp) \
  virtual Error Method(const Context& ctx, const Req& req, Resp* resp) = 0;
  LUMETRA_TARGETAGENT_UNARY_METHODS(LUMETRA_TARGETAGENT_DECLARE)
#undef LUMETRA_TARGETAGENT_DECLARE
#define LUMETRA_TARGETAGENT_DECLARE(Method, Req, Resp) \
  virtual Error Method(const Req& req, TargetAgent_##Method##Server& stream) = 0;
  LUMETRA_TARGETAGENT_SERVER_STREAMS(LUMETRA_TARGETAGENT_DECLARE)
#undef LUMETRA_TARGETAGENT_DECLARE
  virtual Error StoreFile(TargetAgent_StoreFileServer& stream) = 0;
  // HoldLock without a thread of the server while the call waits: starts
  // the call and returns; `done` is called once, last, with how the call
  // ends. `stream` stays valid until then, and its Send does not wait. By
  // default the blocking HoldLock serves the call on a thread of its own.
  virtual void StartHoldLock(const Empty& req, TargetAgent_HoldLockServer& stream, std::function<void(Error)> done);
};

// Answers every method with UNIMPLEMENTED "method <Method> not implemented";
// the streams send nothing.
class UnimplementedTargetAgentServer : public TargetAgentServer {
 public:
#define LUMETRA_TARGETAGENT_DECLARE(Method, Req, Resp) \
  Error Method(const Context& ctx, const Req& req, Resp* resp) override;
  LUMETRA_TARGETAGENT_UNARY_METHODS(LUMETRA_TARGETAGENT_DECLARE)
#undef LUMETRA_TARGETAGENT_DECLARE
#define LUMETRA_TARGETAGENT_DECLARE(Method, Req, Resp) \
  Error Method(const Req& req, TargetAgent_##Method##Server& stream) override;
  LUMETRA_TARGETAGENT_SERVER_STREAMS(LUMETRA_TARGETAGENT_DECLARE)
#undef LUMETRA_TARGETAGENT_DECLARE
  Error StoreFile(TargetAgent_StoreFileServer& stream) override;
};

// Serves `impl` on a server being built: every call runs through the
// interceptors of `opts`. The returned service must outlive the server.
std::unique_ptr<::grpc::Service> RegisterTargetAgentServer(::grpc::ServerBuilder& builder,
                                                          std::shared_ptr<TargetAgentServer> impl,
                                                          rpc::ServerOptions opts = {});

// ---------------------------------------------------------------- client

// How long a StartProcess call looks for its reply without sleeping, unless
// its options say otherwise: the agent answers with the pid within about a
// millisecond, and the caller waits for nothing else.
inline constexpr std::chrono::microseconds kStartProcessReplySpin{2000};

// A unary method's reply_spin where its call's options leave it unset
// (`method` as in the service's definition, "StartProcess"): zero for all
// but StartProcess.
std::chrono::microseconds DefaultReplySpin(std::string_view method);

// The client of the service on one connection; calls may run concurrently.
// The stubs add no deadline, retry or wrapping of their own; StartProcess
// looks for its reply without sleeping for a while (DefaultReplySpin).
class TargetAgentClient {
 public:
  explicit TargetAgentClient(std::shared_ptr<const rpc::ClientConn> conn);

#define LUMETRA_TARGETAGENT_DECLARE(Method, Req, Resp) \
  Result<Resp> Method(const Context& ctx, const Req& req, const rpc::CallOptions& opts = {}) const;
  LUMETRA_TARGETAGENT_UNARY_METHODS(LUMETRA_TARGETAGENT_DECLARE)
#undef LUMETRA_TARGETAGENT_DECLARE

  // The server streams send their one request and half-close before they
  // return the stream.
#define LUMETRA_TARGETAGENT_DECLARE(Method, Req, Resp)                             \
  Result<std::shared_ptr<TargetAgent_##Method##Client>> Method(const Context& ctx, const Req& req, \
                                                              const rpc::CallOptions& opts = {}) const;
  LUMETRA_TARGETAGENT_SERVER_STREAMS(LUMETRA_TARGETAGENT_DECLARE)
#undef LUMETRA_TARGETAGENT_DECLARE

  // RetrieveFile with its chunks kept as received, for a reader that takes
  // their content with FileContentSlices instead of parsing each chunk.
  Result<std::shared_ptr<rpc::ByteBufferClientStream>> RetrieveFileBytes(const Context& ctx, const ::FileRequest& req,
                                                                         const rpc::CallOptions& opts = {}) const;

  // Only opens the call.
  Result<std::shared_ptr<TargetAgent_StoreFileClient>> StoreFile(const Context& ctx,
                                                                 const rpc::CallOptions& opts = {}) const;

  const rpc::ClientConn& conn() const { return *conn_; }

 private:
  std::shared_ptr<const rpc::ClientConn> conn_;
  std::shared_ptr<::TargetAgent::Stub> stub_;
  std::shared_ptr<const ::grpc::internal::RpcMethod> retrieve_file_bytes_;
};

// The content of one serialised FileContent (a RetrieveFile chunk) as pieces
// of the message's own memory, without a copy; an empty message gives no
// pieces. A message laid out otherwise than as the one content field (an
// unknown field, the field twice) is parsed, and its content comes back
// copied into one piece. INTERNAL for bytes that are no FileContent (a length
// past the end of the message, a cut field).
Error FileContentSlices(const ::grpc::ByteBuffer& msg, std::vector<::grpc::Slice>* content);

// ---------------------------------------------------------------- schemas

// Makes sure the agent protocol's three schemas (TargetAgent, tether and
// health) are in the process-wide descriptor pool, where server reflection and
// the JSON mapping look them up. Idempotent; the schemas register themselves
// once when their generated code is linked in.
void RegisterSchemas();

}  // namespace lumetra::targetagentproto
