#pragma once
// What the command line prints of a failed call that is no catalogue message:
// the status code's name, the status text and the plain-text details.

#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::service {

struct GRPCErrorParts {
  std::string code;     // the code's name as the framework spells it, "FailedPrecondition"
  std::string message;  // the status text
  std::string details;  // "- " and the ErrorMessage texts joined by "\n- "
  bool has_status = false;
};

// The texts of the errors.ErrorMessage details of the status that `err`
// carries, in order; other details are passed over. Empty without a status.
std::vector<std::string> ErrorMessageDetails(const Error& err);

class GRPCErrors {
 public:
  // Empty parts and has_status false for an error without a status.
  GRPCErrorParts ExtractGRPCError(const Error& err) const;
};

}  // namespace lumetra::service
