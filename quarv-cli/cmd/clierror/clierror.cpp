/*
 * Flattens a failure into new text behind a human sentence, and prints refusals together with
 * their innermost reason. DecorateError passes its gRPC reader to DecorateErrorWith, which picks
 * the layout from the output mode and the error; ShowRefusal works apart from both and writes to
 * the stream itself.
 */
#include "quarv-cli/cmd/clierror/clierror.h"

#include <ostream>

#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/message/message.h"

namespace lumetra::clierror {

namespace {

class GRPCErrorService final : public ErrorService {
 public:
  service::GRPCErrorParts ExtractGRPCError(const Error& err) const override {
    return service::GRPCErrors().ExtractGRPCError(err);
  }
};

}  // namespace

Error DecorateErrorWith(const ErrorService& service, const std::string& text, const Error& err) {
  // The envelope still tells the status the failure came with.
  if (clijson::JSONOutputRequested()) return clijson::WithStatusOf(text + "\n- " + errors::TextOf(err), err);
  // With JSON output a null error never gets here, because the branch above has already returned.
  if (!err) return nullptr;
  service::GRPCErrorParts parts = service.ExtractGRPCError(err);
  if (parts.has_status) return errors::New(text + "\n" + parts.details + "\n- gRPC Message: " + parts.message);
  return errors::New(text + "\n- " + err->Text());
}

Error DecorateError(const std::string& text, const Error& err) {
  static const GRPCErrorService service;
  return DecorateErrorWith(service, text, err);
}

Error ShowRefusal(std::ostream& out, const Error& err) {
  clijson::HandlePlaintextCLIErrorWithIndent(out, err, 0);
  message::Message m = message::IsMessage(err);
  // The walk follows single causes only and ends at a leaf or at an error with several causes,
  // whose text becomes the reason. When err holds no message, inner stays null and no details are
  // printed.
  Error inner = m ? m->Unwrap() : nullptr;
  while (inner && inner->Causes().size() == 1) inner = inner->Causes()[0];
  const std::string reason = inner ? errors::TextOf(inner) : std::string();
  if (!reason.empty()) {
    message::Message heading = message::New("cli.cmd.common.DETAILS_HEADING");
    auto [entry, lookup_err] = message::LookupMessage(heading);
    out << (lookup_err ? std::string("Details:") : entry.Message) << "\n  " << reason << "\n";
  }
  out.flush();
  return clijson::MarkErrorHandled(err);
}

}  // namespace lumetra::clierror
