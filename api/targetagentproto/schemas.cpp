#include <google/protobuf/descriptor.h>

#include "api/healthproto/health.pb.h"
#include "api/targetagentproto/targetagent_service.h"
#include "api/tetherproto/tether.pb.h"

namespace lumetra::targetagentproto {

void RegisterSchemas() {
  // Asking for a descriptor of each file builds it from the serialised schema
  // that the generated code registered with the pool at start-up; the pool
  // keeps one copy per file name however often this runs.
  (void)::LockGranted::descriptor();
  (void)::tether::PulseRequest::descriptor();
  (void)::grpc::health::v1::HealthCheckRequest::descriptor();
}

}  // namespace lumetra::targetagentproto
