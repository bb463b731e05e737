#pragma once
// The engine's service on top of the generated gRPC code: the handler
// interface `QuarvServer` (one operation per method, returning an error
// value), its base `UnimplementedQuarvServer`, the registration that serves a
// handler through interceptor chains, and the client `QuarvClient`.

#include <memory>
#include <string>

#include "api/quarvproto/quarv.grpc.pb.h"
#include "api/quarvproto/quarv.pb.h"
#include "api/rpc/rpc.h"

namespace lumetra::quarvproto {

inline constexpr const char* kServiceName = "quarv.Quarv";
inline constexpr const char* kSchemaFile = "quarvproto/quarv.proto";

// The 43 unary methods in schema order: X(Method, Request, Response).
// `Query` and `RecipeIssueCommand` stream and are declared on their own.
#define LUMETRA_QUARV_UNARY_METHODS(X) \
  X(Shutdown, ::google::protobuf::Empty, ::google::protobuf::Empty) \
  X(GetVersion, ::google::protobuf::Empty, ::quarv::ServiceVersion) \
  X(SetAdbPath, ::quarv::SetAdbPathRequest, ::google::protobuf::Empty) \
  X(GetTelemetrySpecification, ::quarv::GetTelemetrySpecificationRequest, ::quarv::GetTelemetrySpecificationResponse) \
  X(GetProductTelemetryPreference, ::google::protobuf::Empty, ::quarv::ProductTelemetryPreference) \
  X(SetProductTelemetryPreference, ::quarv::ProductTelemetryPreference, ::google::protobuf::Empty) \
  X(SendTelemetryEvent, ::quarv::ProductTelemetryEvent, ::google::protobuf::Empty) \
  X(SendFeedbackEvent, ::quarv::ProductTelemetryEvent, ::google::protobuf::Empty) \
  X(GetOrCreateProductTelemetryUserId, ::google::protobuf::Empty, ::quarv::ProductTelemetryUserId) \
  X(GetSetting, ::quarv::GetSettingRequest, ::quarv::Setting) \
  X(SetSetting, ::quarv::Setting, ::google::protobuf::Empty) \
  X(SetProductTelemetryMarkers, ::quarv::ProductTelemetryUserClassification, ::google::protobuf::Empty) \
  X(GetProductTelemetryUserClassification, ::google::protobuf::Empty, ::quarv::ProductTelemetryUserClassification) \
  X(ListRuns, ::google::protobuf::Empty, ::quarv::RunListing) \
  X(GetRunDescription, ::quarv::GetRunDescriptionRequest, ::quarv::RunDescription) \
  X(RenameRun, ::quarv::RunRenameRequest, ::quarv::RunRenameResponse) \
  X(InvokeRender, ::quarv::InvokeRenderRequest, ::quarv::InvokeRenderResponse) \
  X(PrepareRender, ::quarv::PrepareRenderRequest, ::quarv::PrepareRenderResponse) \
  X(ListRenders, ::google::protobuf::Empty, ::quarv::RenderListing) \
  X(CloseRender, ::quarv::CloseRenderRequest, ::google::protobuf::Empty) \
  X(RecipeReady, ::quarv::RecipeReadyRequest, ::quarv::RecipeReadyResponse) \
  X(TargetTest, ::quarv::TargetTestRequest, ::quarv::TargetTestResponse) \
  X(TargetPrepare, ::quarv::TargetPrepareRequest, ::quarv::TargetPrepareResponse) \
  X(DeleteRun, ::quarv::RunId, ::quarv::DeleteRunResponse) \
  X(DeleteRuns, ::quarv::DeleteRunsRequest, ::quarv::DeleteRunsResponse) \
  X(ExportRun, ::quarv::RunExportRequest, ::quarv::RunExportResponse) \
  X(TargetInfoCollector, ::quarv::TargetInfoRequest, ::quarv::TargetInfoResponse) \
  X(ListAndroidPackages, ::quarv::ListAndroidPackagesRequest, ::quarv::ListAndroidPackagesResponse) \
  X(ImportRun, ::quarv::RunImportRequest, ::quarv::RunImportResponse) \
  X(ListPrivateSSHKeys, ::google::protobuf::Empty, ::quarv::PrivateSSHKeyListing) \
  X(ParseRecipe, ::quarv::ParseRecipeMessage, ::quarv::ParseRecipeResponse) \
  X(ListRecipes, ::google::protobuf::Empty, ::quarv::RecipeNameListing) \
  X(RecipeValidateParameters, ::quarv::RecipeValidateParametersRequest, ::quarv::RecipeValidateParametersResponse) \
  X(FindSSHKeysForTarget, ::quarv::Target, ::quarv::SSHKeyResponse) \
  X(UpdateRuns, ::quarv::UpdateRunsRequest, ::quarv::UpdateRunsResponse) \
  X(LookupMessage, ::quarv::LookupMessageRequest, ::quarv::LookupMessageResponse) \
  X(ListDirectories, ::google::protobuf::Empty, ::quarv::ListDirectoriesResponse) \
  X(CreateSupportPackage, ::quarv::CreateSupportPackageRequest, ::quarv::CreateSupportPackageResponse) \
  X(GetRunSummaryBundle, ::quarv::RunSummaryBundleRequest, ::quarv::RunSummaryBundleResponse) \
  X(ListMCPClients, ::google::protobuf::Empty, ::quarv::MCPClientListing) \
  X(GetMCPClientStatus, ::quarv::GetMCPClientStatusRequest, ::quarv::MCPClientListing) \
  X(InstallMCPClient, ::quarv::InstallMCPClientRequest, ::quarv::MCPClientInstallResult) \
  X(UninstallMCPClient, ::quarv::UninstallMCPClientRequest, ::quarv::MCPClientUninstallResult)

// "/quarv.Quarv/<method>"
std::string FullMethod(const std::string& method);

// The text form of an enum value: its name, or its decimal number when the
// number is not declared (enums are open).
std::string EnumText(const ::google::protobuf::EnumDescriptor* type, int value);
template <typename E>
std::string EnumText(E value) {
  return EnumText(::google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

using QueryServer = rpc::ServerWriter<::quarv::QueryResponse>;
using RecipeIssueCommandServer = rpc::ServerWriter<::quarv::RecipeResponse>;

// What the engine implements. Every implementation derives from
// UnimplementedQuarvServer, so that a method it leaves out answers
// UNIMPLEMENTED.
class QuarvServer {
 public:
  virtual ~QuarvServer() = default;
#define LUMETRA_QUARV_DECLARE(Method, Req, Resp) \
  virtual Error Method(const Context& ctx, const Req& req, Resp* resp) = 0;
  LUMETRA_QUARV_UNARY_METHODS(LUMETRA_QUARV_DECLARE)
#undef LUMETRA_QUARV_DECLARE
  virtual Error Query(const ::quarv::QueryRequest& req, QueryServer& stream) = 0;
  virtual Error RecipeIssueCommand(const ::quarv::RecipeCommand& req, RecipeIssueCommandServer& stream) = 0;

  // ListRuns as the service answers it to its clients: the calls of the
  // method come here, through the same interceptors, and not to ListRuns.
  // The answer is the same, but its runs may be given encoded
  // (AppendEncodedRun), which saves building and then serializing a large
  // typed listing; the interceptors then see a listing whose `runs` are
  // empty. The default is ListRuns itself.
  virtual Error ServeListRuns(const Context& ctx, const ::google::protobuf::Empty& req, ::quarv::RunListing* resp) {
    return ListRuns(ctx, req, resp);
  }
};

// Adds a run to a listing that is only to be serialized, already encoded:
// `listed_run` is a serialized quarv.ListedRun. It is kept among the
// listing's unknown fields as an entry of `runs`, so the listing serializes
// to exactly the bytes it would with the run added to `runs`, and parses
// back to that; its own `runs` stay empty. All the runs of such a listing
// are to be added this way, so that they keep their order.
void AppendEncodedRun(::quarv::RunListing* listing, const std::string& listed_run);

// Parses the serialized listing `data` into `out`, which must be empty, as
// out->ParseFromArray would. A large listing's runs are parsed on several
// threads at once, each onto out's arena (all the faster with one: a run
// parsed off an arena is copied into it). False when `data` does not parse,
// `out` then being cleared.
bool ParseRunListing(const char* data, size_t size, ::quarv::RunListing* out);

// Answers every method with UNIMPLEMENTED "method <Method> not implemented".
class UnimplementedQuarvServer : public QuarvServer {
 public:
#define LUMETRA_QUARV_DECLARE(Method, Req, Resp) Error Method(const Context& ctx, const Req& req, Resp* resp) override;
  LUMETRA_QUARV_UNARY_METHODS(LUMETRA_QUARV_DECLARE)
#undef LUMETRA_QUARV_DECLARE
  Error Query(const ::quarv::QueryRequest& req, QueryServer& stream) override;
  Error RecipeIssueCommand(const ::quarv::RecipeCommand& req, RecipeIssueCommandServer& stream) override;
};

// The error of a method that an implementation does not provide.
Error Unimplemented(const std::string& method);

// The framework's service base with every method answering UNIMPLEMENTED
// "method <Method> not implemented" (the generated base uses another text);
// for servers written directly against the generated code.
class UnimplementedQuarvService : public ::quarv::Quarv::Service {
 public:
#define LUMETRA_QUARV_DECLARE(Method, Req, Resp) \
  ::grpc::Status Method(::grpc::ServerContext* ctx, const Req* req, Resp* resp) override;
  LUMETRA_QUARV_UNARY_METHODS(LUMETRA_QUARV_DECLARE)
#undef LUMETRA_QUARV_DECLARE
  ::grpc::Status Query(::grpc::ServerContext* ctx, const ::quarv::QueryRequest* req,
                       ::grpc::ServerWriter<::quarv::QueryResponse>* writer) override;
  ::grpc::Status RecipeIssueCommand(::grpc::ServerContext* ctx, const ::quarv::RecipeCommand* req,
                                    ::grpc::ServerWriter<::quarv::RecipeResponse>* writer) override;
};

// Serves `impl` on a server being built: every call runs through the
// interceptors of `opts`. The returned service must outlive the server.
std::unique_ptr<::grpc::Service> RegisterQuarvServer(::grpc::ServerBuilder& builder,
                                                    std::shared_ptr<QuarvServer> impl,
                                                    rpc::ServerOptions opts = {});

// The client of the service on one connection; calls may run concurrently.
class QuarvClient {
 public:
  explicit QuarvClient(std::shared_ptr<const rpc::ClientConn> conn);

#define LUMETRA_QUARV_DECLARE(Method, Req, Resp) \
  Result<Resp> Method(const Context& ctx, const Req& req, const rpc::CallOptions& opts = {}) const;
  LUMETRA_QUARV_UNARY_METHODS(LUMETRA_QUARV_DECLARE)
#undef LUMETRA_QUARV_DECLARE

  // ListRuns with the answer made on `arena`, which owns it and must outlive
  // it. A large listing is mostly small strings and map entries: parsed
  // onto an arena they come out of a few large blocks and go with it at
  // once, instead of one heap allocation and release each; and its runs
  // are parsed on several threads (ParseRunListing).
  Result<::quarv::RunListing*> ListRunsOnArena(const Context& ctx, ::google::protobuf::Arena* arena,
                                               const rpc::CallOptions& opts = {}) const;

  // The streaming methods send their one request and close their sending
  // side before they return the reader.
  Result<std::shared_ptr<rpc::StreamReader<::quarv::QueryResponse>>> Query(
      const Context& ctx, const ::quarv::QueryRequest& req, const rpc::CallOptions& opts = {}) const;
  Result<std::shared_ptr<rpc::StreamReader<::quarv::RecipeResponse>>> RecipeIssueCommand(
      const Context& ctx, const ::quarv::RecipeCommand& req, const rpc::CallOptions& opts = {}) const;

  const rpc::ClientConn& conn() const { return *conn_; }

 private:
  std::shared_ptr<const rpc::ClientConn> conn_;
  std::shared_ptr<::quarv::Quarv::Stub> stub_;
};

}  // namespace lumetra::quarvproto
