#include "quarv-cli/service/target/jsontarget.h"

#include "quarv-engine/grpcserver/conversion/targetconversion.h"

namespace lumetra::target {

Result<std::string> DisplayHost(const JSONTarget& target) {
  auto t = EngineTargetFromJSON(target.Value);
  if (!t.ok()) {
    if (!target.Value) return t.error();
    return errors::New("unknown target type: " + target.Value->Type());
  }
  return (*t)->DisplayHost();
}

Result<JSONTarget> JSONTargetFromProto(const quarv::Target* target) {
  return grpcserver::JSONTargetFromProto(target);
}

}  // namespace lumetra::target
