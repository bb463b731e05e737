#include "quarv-cli/cmd/clierror/clierror.h"

#include "quarv-cli/service/clijson/clijson.h"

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
  if (clijson::JSONOutputRequested()) return errors::New(text + "\n- " + errors::TextOf(err));
  if (!err) return nullptr;
  service::GRPCErrorParts parts = service.ExtractGRPCError(err);
  if (parts.has_status) return errors::New(text + "\n" + parts.details + "\n- gRPC Message: " + parts.message);
  return errors::New(text + "\n- " + err->Text());
}

Error DecorateError(const std::string& text, const Error& err) {
  static const GRPCErrorService service;
  return DecorateErrorWith(service, text, err);
}

}  // namespace lumetra::clierror
