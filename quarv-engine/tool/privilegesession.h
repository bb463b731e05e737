#pragma once
// Running agent calls as root on a locality.

#include <functional>
#include <string>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::tool {

// Runs a call with a context that asks the locality's agent to perform it as
// root. The request name names the operation in the error of a refused
// elevation.
class PrivilegeSession {
 public:
  using Call = std::function<Error(const Context& ctx)>;
  virtual ~PrivilegeSession() = default;
  virtual Error Invoke(const Context& ctx, const std::string& request, const Call& call) = 0;
};

}  // namespace lumetra::tool
