#pragma once
// Catalogue messages across gRPC. A message leaves a server as a status with
// code FAILED_PRECONDITION, its text, and three details in this order: a
// google.rpc.ErrorInfo (reason, domain, metadata), a google.rpc.LocalizedMessage
// (locale "en-US", empty text) and an Any that packs an Any of the whole error
// tree as a quarv.ErrorChain. A receiver rebuilds an equal error tree from it.

#include <optional>
#include <string>

#include "api/quarvproto/quarv.pb.h"
#include "api/rpc/rpc.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"

namespace lumetra::message {

// The status error of a catalogue message.
Error ToGRPCStatus(const Message& m);
// ToGRPCStatus of the first message in the error's tree; the error unchanged
// when the tree holds none (null stays null).
Error AsGRPCStatus(const Error& err);

// The error tree as a chain; nullopt for no error.
std::optional<quarv::ErrorChain> BuildErrorChain(const Error& err);
// The error rebuilt from a received status error; null for null.
Error FromGRPCStatus(const Error& err);
// The error a chain carries; null when the chain or its root is absent.
Error ReconstructFromChain(const quarv::ErrorChain* chain);
inline Error ReconstructFromChain(const quarv::ErrorChain& chain) { return ReconstructFromChain(&chain); }

// A received error that was no catalogue message but had causes, or a status
// behind it. When it stands for a status without details it reports that
// status's code, so that cancellation and deadlines stay recognisable.
class ReconstructedPlainError final : public ErrorValue {
 public:
  ReconstructedPlainError(std::string text, Error cause, std::optional<uint32_t> status_code = std::nullopt)
      : text_(std::move(text)), cause_(std::move(cause)), status_code_(status_code) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override {
    if (!cause_) return {};
    return {cause_};
  }
  std::optional<uint32_t> GrpcStatusCode() const override { return status_code_; }
  const Error& Unwrap() const { return cause_; }

 private:
  std::string text_;
  Error cause_;
  std::optional<uint32_t> status_code_;
};

// ---- interceptors

// Server, unary and stream: a returned error becomes AsGRPCStatus of it; the
// response is left as the handler made it.
Error ErrorHandlingServerInterceptor(const Context& ctx, const rpc::ProtoMessage& req, rpc::ProtoMessage* resp,
                                     const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& handler);
Error ErrorHandlingServerStreamInterceptor(rpc::ServerStream& stream, const rpc::StreamServerInfo& info,
                                           const rpc::StreamHandler& handler);

// Client, unary: a returned error becomes FromGRPCStatus of it.
Error ErrorHandlingClientInterceptor(const Context& ctx, const std::string& method, const rpc::ProtoMessage& req,
                                     rpc::ProtoMessage* reply, const rpc::UnaryInvoker& invoker);
// Client, stream: a failure to open becomes FromGRPCStatus of it; an opened
// stream is wrapped in a MessageAwareClientStream.
Result<rpc::ClientStreamPtr> ErrorHandlingClientStreamInterceptor(const Context& ctx, const rpc::StreamDesc& desc,
                                                                  const std::string& method,
                                                                  const rpc::Streamer& streamer);

// A client stream whose send and receive errors are rebuilt with
// FromGRPCStatus; the end of the stream passes unchanged.
class MessageAwareClientStream final : public rpc::ClientStream {
 public:
  explicit MessageAwareClientStream(rpc::ClientStreamPtr inner) : inner_(std::move(inner)) {}
  const Context& context() const override { return inner_->context(); }
  Error SendMsg(const rpc::ProtoMessage& msg) override;
  Error RecvMsg(rpc::ProtoMessage* msg) override;
  Error CloseSend() override { return inner_->CloseSend(); }
  Result<rpc::Metadata> Header() override { return inner_->Header(); }
  rpc::Metadata Trailer() override { return inner_->Trailer(); }

 private:
  rpc::ClientStreamPtr inner_;
};

}  // namespace lumetra::message
