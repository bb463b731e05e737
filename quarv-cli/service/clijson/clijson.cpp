#include "quarv-cli/service/clijson/clijson.h"

#include <ostream>

#include "quarv-cli/cmd/configstore/configstore.h"
#include "quarv-cli/service/grpcerrors/grpcerrors.h"

namespace lumetra::clijson {

const Error& ErrCLIErrorAlreadyHandled() {
  static const Error err = errors::New("CLI error already handled");
  return err;
}

bool IsCLIErrorAlreadyHandled(const Error& err) {
  if (!err) return false;
  if (errors::Is(err, ErrCLIErrorAlreadyHandled())) return true;
  return errors::Walk(err, [](const Error& e) { return e->Text() == ErrCLIErrorAlreadyHandled()->Text(); });
}

Error MarkErrorHandled(const Error& err) { return errors::Join({ErrCLIErrorAlreadyHandled(), err}); }

util::OrderedJSON GRPCInfo::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["grpc_code"] = GRPCCode;
  j["grpc_message"] = GRPCMessage;
  return j;
}

bool JSONOutputRequested() {
  auto v = configstore::Global().GetBool("json");
  return v.ok() && *v;
}

std::optional<message::ErrorPayload> BuildErrorTree(const Error& err) {
  if (!err) return std::nullopt;
  message::ErrorPayloadOptions opts;
  opts.Lookup = [](const Error& e) { return message::LookupMessage(e); };
  opts.PlainText = [](const Error& e) -> std::string {
    service::GRPCErrorParts parts = service::GRPCErrors().ExtractGRPCError(e);
    if (parts.has_status) return parts.details + " \n- gRPC Message: " + parts.message;
    return e->Text();
  };
  return message::BuildErrorPayload(err, &opts);
}

std::string ExtractGRPCMessage(const Error& err) {
  if (!err) return "";
  service::GRPCErrorParts parts = service::GRPCErrors().ExtractGRPCError(err);
  if (parts.has_status) return parts.message;
  return err->Text();
}

Error MarshalJSONCLIResponseValue(const util::OrderedJSON& data, std::ostream& out, const Error& err,
                                  const std::string& severity) {
  std::string code = "0";
  message::ErrorPayload tree;  // every text empty, no metadata
  GRPCInfo info;
  if (err) {
    code = "-1";
    if (auto m = std::dynamic_pointer_cast<const message::MessageImpl>(err)) {
      info.GRPCCode = m->GRPCCode();
      info.GRPCMessage = m->GRPCMessage();
    }
    if (auto built = BuildErrorTree(err)) {
      tree = std::move(*built);
      if (!severity.empty()) tree.Severity = severity;
    }
  }
  util::OrderedJSON envelope = util::OrderedJSON::object();
  envelope["code"] = code;
  envelope["error"] = message::ToJSON(tree);
  envelope["data"] = data;
  envelope["grpc_info"] = info.ToJSON();
  auto text = util::SerializeJSON(envelope);
  if (!text.ok()) return message::Wrap("cli.cmd.common.JSON_MARSHAL_FAILED", text.error());
  out << *text << "\n";
  out.flush();
  return nullptr;
}

void HandlePlaintextCLIErrorWithIndent(std::ostream& out, const Error& err, int indent) {
  if (!err || IsCLIErrorAlreadyHandled(err)) return;
  if (message::IsMessage(err)) {
    auto [entry, lookup_err] = message::LookupMessage(err);
    (void)lookup_err;
    out << entry.StringWithIndent(indent) << "\n";
  } else {
    out << std::string(indent > 0 ? static_cast<size_t>(indent) : 0, ' ') << err->Text() << "\n";
  }
  out.flush();
}

void HandleCLIError(std::ostream& out, const Error& err) {
  if (!err || IsCLIErrorAlreadyHandled(err)) return;
  if (JSONOutputRequested()) {
    // A failure to write the envelope has nowhere left to go.
    (void)MarshalJSONCLIResponseValue(util::OrderedJSON::object(), out, err, "");
    return;
  }
  HandlePlaintextCLIErrorWithIndent(out, err, 0);
}

}  // namespace lumetra::clijson
