/*
 * Each operation fills a request and makes one client call. Get and List hand back whatever that
 * call returns. Install and Uninstall also ask for an operation's failure to be put inside the
 * result, and pass a call that succeeded through FailureOf, so that their callers find both kinds
 * of failure in the returned error.
 */
#include "quarv-cli/service/mcpclientinstaller/mcpclientinstaller.h"

#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::service::mcpclientinstaller {

namespace {

// The failure a result carries as the error of the call: the message with
// the client command's output as its `commandOutput`, and the status a
// daemon gives a failed operation.
template <typename R>
Result<R> FailureOf(R r) {
  if (!r.has_failure()) return r;
  // The rebuilt error need not be a MessageImpl. If it is not, it goes back as it is, without
  // output or status; if it is null, a plain error stands in, so a result that has a failure never
  // comes back as a success.
  Error err = message::ReconstructFromChain(r.failure());
  message::Message m = std::dynamic_pointer_cast<const message::MessageImpl>(err);
  if (!m) return err ? err : errors::New("the operation failed");
  if (r.has_command_output() && !r.command_output().empty()) {
    m = message::WithMetadata(m, {{"commandOutput", r.command_output()}});
  }
  return Error(message::WithGRPCInfo(
      m, message::GRPCInfo{static_cast<uint32_t>(grpc::StatusCode::FAILED_PRECONDITION), m->Text()}));
}

}  // namespace

Result<::quarv::MCPClientListing> GRPCService::Get(const Context& ctx, const quarvproto::QuarvClient& client,
                                                   const std::string& clientID) const {
  ::quarv::GetMCPClientStatusRequest req;
  req.set_client_id(clientID);
  return client.GetMCPClientStatus(ctx, req);
}

Result<::quarv::MCPClientInstallResult> GRPCService::Install(const Context& ctx,
                                                             const quarvproto::QuarvClient& client,
                                                             const std::string& clientID) const {
  ::quarv::InstallMCPClientRequest req;
  req.set_client_id(clientID);
  // FailureOf can only join the command output to the failure when both arrive in one result.
  req.set_failure_in_result(true);
  auto r = client.InstallMCPClient(ctx, req);
  // A failed call holds no result, so this must come before r is dereferenced.
  if (!r.ok()) return r;
  return FailureOf(std::move(*r));
}

Result<::quarv::MCPClientListing> GRPCService::List(const Context& ctx, const quarvproto::QuarvClient& client) const {
  return client.ListMCPClients(ctx, ::google::protobuf::Empty());
}

Result<::quarv::MCPClientUninstallResult> GRPCService::Uninstall(const Context& ctx,
                                                                 const quarvproto::QuarvClient& client,
                                                                 const std::string& clientID) const {
  ::quarv::UninstallMCPClientRequest req;
  req.set_client_id(clientID);
  req.set_failure_in_result(true);
  auto r = client.UninstallMCPClient(ctx, req);
  if (!r.ok()) return r;
  return FailureOf(std::move(*r));
}

}  // namespace lumetra::service::mcpclientinstaller
