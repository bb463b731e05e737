#include "quarv-cli/service/clijson/clijson.h"

#include <ostream>

#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/service/grpcerrors/grpcerrors.h"

namespace lumetra::clijson {

const Error& ErrCLIErrorAlreadyHandled() {
  static const Error& err = errors::Immortal(errors::New("CLI error already handled"));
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

namespace {

// A node that is no catalogue message and whose text is only that of what
// it wraps: one cause with the same text, or causes whose texts, one per
// line, are its text (a joined error). It tells the reader nothing that its
// causes do not.
bool AddsNothing(const Error& err) {
  if (!err) return false;
  if (std::dynamic_pointer_cast<const message::MessageImpl>(err)) return false;
  const auto causes = message::DirectChildren(err);
  if (causes.empty()) return false;
  std::string joined;
  for (size_t i = 0; i < causes.size(); ++i) {
    if (!causes[i]) return false;
    if (i) joined += '\n';
    joined += causes[i]->Text();
  }
  return err->Text() == joined;
}

// The payloads of `err`: its own node with its causes below it, or, for a
// node that adds nothing, the payloads of its causes in its place.
std::vector<message::ErrorPayload> Nodes(const Error& err, const message::ErrorPayloadOptions& opts) {
  std::vector<message::ErrorPayload> below;
  for (const auto& child : message::DirectChildren(err)) {
    if (!child) continue;
    for (auto& p : Nodes(child, opts)) below.push_back(std::move(p));
  }
  if (AddsNothing(err)) return below;
  auto self = message::BuildErrorPayload(err, &opts);
  if (!self) return below;
  self->Children = std::move(below);
  return {std::move(*self)};
}

}  // namespace

std::optional<message::ErrorPayload> BuildErrorTree(const Error& err) {
  if (!err) return std::nullopt;
  message::ErrorPayloadOptions opts;
  opts.Lookup = [](const Error& e) { return message::LookupMessage(e); };
  opts.PlainText = [](const Error& e) -> std::string {
    service::GRPCErrorParts parts = service::GRPCErrors().ExtractGRPCError(e);
    if (parts.has_status) return parts.details + " \n- gRPC Message: " + parts.message;
    return e->Text();
  };
  auto nodes = Nodes(err, opts);
  if (nodes.size() == 1) return std::move(nodes.front());
  // Several causes under a top node that adds nothing: the top node stays,
  // holding them.
  auto top = message::BuildErrorPayload(err, &opts);
  if (top) top->Children = std::move(nodes);
  return top;
}

std::string ExtractGRPCMessage(const Error& err) {
  if (!err) return "";
  service::GRPCErrorParts parts = service::GRPCErrors().ExtractGRPCError(err);
  if (parts.has_status) return parts.message;
  return err->Text();
}

namespace {

// The envelope around its data: `head` up to `"data":`, `tail` from
// `,"grpc_info":` to the line break.
struct EnvelopeText {
  std::string head;
  std::string tail;
};

// A failure retold in other words that keeps the status it came with.
class RetoldFailure final : public ErrorValue {
 public:
  RetoldFailure(std::string text, GRPCInfo status) : text_(std::move(text)), status_(std::move(status)) {}
  std::string Text() const override { return text_; }
  const GRPCInfo& Status() const { return status_; }

 private:
  std::string text_;
  GRPCInfo status_;
};

}  // namespace

namespace {

// The status a failure carries: the message's own at the top; below a
// wrapping, the status the daemon sent or the first message carrying one
// other than OK, so that a wrapped failure does not read as a success.
GRPCInfo StatusOfFailure(const Error& err) {
  GRPCInfo info;
  if (auto retold = std::dynamic_pointer_cast<const RetoldFailure>(err)) return retold->Status();
  if (auto m = std::dynamic_pointer_cast<const message::MessageImpl>(err)) {
    info.GRPCCode = m->GRPCCode();
    info.GRPCMessage = m->GRPCMessage();
    return info;
  }
  const service::GRPCErrorParts parts = service::GRPCErrors().ExtractGRPCError(err);
  if (parts.has_status) {
    info.GRPCCode = parts.code;
    info.GRPCMessage = parts.message;
    return info;
  }
  (void)errors::Walk(err, [&](const Error& e) {
    auto m = std::dynamic_pointer_cast<const message::MessageImpl>(e);
    if (!m || m->GRPCCode() == "OK") return false;
    info.GRPCCode = m->GRPCCode();
    info.GRPCMessage = m->GRPCMessage();
    return true;
  });
  return info;
}

}  // namespace

Error WithStatusOf(std::string text, const Error& source) {
  GRPCInfo status = source ? StatusOfFailure(source) : GRPCInfo{};
  if (status.GRPCCode == "OK") return errors::New(std::move(text));
  return std::make_shared<RetoldFailure>(std::move(text), std::move(status));
}

namespace {

Result<EnvelopeText> Envelope(const Error& err, const std::string& severity) {
  const std::string_view code = err ? "-1" : "0";
  message::ErrorPayload tree;  // every text empty, no metadata
  GRPCInfo info;
  if (err) {
    info = StatusOfFailure(err);
    if (auto built = BuildErrorTree(err)) {
      tree = std::move(*built);
      if (!severity.empty()) tree.Severity = severity;
    }
  }
  EnvelopeText t;
  t.head = "{\"code\":";
  util::AppendJSONString(t.head, code);
  t.head += ",\"error\":";
  if (Error e = util::AppendJSON(t.head, message::ToJSON(tree))) return e;
  t.head += ",\"data\":";
  t.tail = ",\"grpc_info\":";
  if (Error e = util::AppendJSON(t.tail, info.ToJSON())) return e;
  t.tail += "}\n";
  return t;
}

Error MarshalFailed(const Error& err) { return message::Wrap("cli.cmd.common.JSON_MARSHAL_FAILED", err); }

void WriteEnvelope(const EnvelopeText& t, const std::vector<std::string_view>& data, std::ostream& out) {
  out.write(t.head.data(), static_cast<std::streamsize>(t.head.size()));
  for (std::string_view piece : data) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  out.write(t.tail.data(), static_cast<std::streamsize>(t.tail.size()));
  out.flush();
}

}  // namespace

Error MarshalJSONCLIResponseValue(const util::OrderedJSON& data, std::ostream& out, const Error& err,
                                  const std::string& severity) {
  auto envelope = Envelope(err, severity);
  if (!envelope.ok()) return MarshalFailed(envelope.error());
  std::string text;
  if (Error e = util::AppendJSON(text, data)) return MarshalFailed(e);
  WriteEnvelope(*envelope, {text}, out);
  return nullptr;
}

Error MarshalJSONCLIResponseText(const std::vector<std::string_view>& data, std::ostream& out, const Error& err,
                                 const std::string& severity) {
  auto envelope = Envelope(err, severity);
  if (!envelope.ok()) return MarshalFailed(envelope.error());
  WriteEnvelope(*envelope, data, out);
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
