/*
 * Turns the status an error carries into printable parts. ExtractGRPCError reads code and message
 * itself and gets the detail texts through ErrorMessageDetails, which looks the status up again.
 */
#include "quarv-cli/service/grpcerrors/grpcerrors.h"

#include "api/errorsproto/errors.pb.h"
#include "api/rpc/rpc.h"

namespace lumetra::service {

std::vector<std::string> ErrorMessageDetails(const Error& err) {
  std::vector<std::string> texts;
  auto st = rpc::StatusOf(err);
  if (!st) return texts;
  for (const auto& d : st->Details()) {
    ::errors::ErrorMessage m;
    if (d.Is<::errors::ErrorMessage>() && d.UnpackTo(&m)) texts.push_back(m.message());
  }
  return texts;
}

GRPCErrorParts GRPCErrors::ExtractGRPCError(const Error& err) const {
  auto st = rpc::StatusOf(err);
  if (!st) return {};
  GRPCErrorParts parts;
  parts.code = rpc::CodeName(st->CodeNumber());
  parts.message = st->Message();
  // Set before the loop, so a status without texts still gives "- ".
  parts.details = "- ";
  auto texts = ErrorMessageDetails(err);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) parts.details += "\n- ";
    parts.details += texts[i];
  }
  parts.has_status = true;
  return parts;
}

}  // namespace lumetra::service
